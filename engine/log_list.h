#pragma once
// The entries of one log list (the output pane's, the loop-test dialog's), without any widget: the
// time prefix, the repeat rule and the export text. A widget shows what its LogList holds and
// mirrors each Change.
#include "engine/save_target.h"
#include "engine/time_utils.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

class LogList {
public:
    struct Change {
        enum Kind { Added, Replaced } kind;
        std::size_t index; // of the entry added or put in place of the last one
        // Oldest entries removed from the front before the change, to keep the list bounded.
        std::size_t removedFront = 0;
        bool operator==(const Change&) const = default;
    };

    // The list keeps at most this many entries; beyond it the oldest go, kRemovedAtOnce at a
    // time. A hundredth: the widget that mirrors the list removes its rows at once, and a tenth
    // held up a flood of texts for milliseconds.
    static constexpr std::size_t kMaxEntries = 100000;
    static constexpr std::size_t kRemovedAtOnce = kMaxEntries / 100;

    // Room for every entry is taken at once: growing by reallocation moved the whole list to
    // fresh memory in one step, a pause of tens of milliseconds in the middle of a flood of texts.
    // Untouched room costs no memory until entries fill it.
    LogList() { lines_.reserve(kMaxEntries); }

    // "{:02}:{:02}:{:02}:{:03}>> " of hours, minutes, seconds and milliseconds.
    static std::string prefix(const LocalTime& time);

    // Writes one log text. When it equals the previous text written here (exact comparison), the
    // repeat count grows and the last entry is replaced by prefix + text + " (n)" (n = 2 the first
    // time; the count goes before the text's final line break, on the text's line); otherwise the
    // count restarts at 1 and prefix + text is added as a new entry.
    // `repeats` writes the same text that many times in one step (a text queued repeatedly).
    Change append(std::string_view text, const LocalTime& time, std::size_t repeats = 1);
    Change append(std::string_view text) { return append(text, localNow()); }

    // Removes every entry. The repeat state stays: the same text once more after a clear comes back
    // as a single entry with its count.
    void clear() { lines_.clear(); }

    const std::vector<std::string>& lines() const { return lines_; }
    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }

    // Every entry on one line as the list shows it (logDisplayLine), followed by CR LF, the one line
    // end of the file; converted from UTF-8 to `charset` (characters it cannot hold become '?'). An
    // empty charset means the user's locale's character set, UTF-8 when the locale names plain ASCII.
    std::string exportText(std::string_view charset = {}) const;

private:
    std::vector<std::string> lines_;
    std::string lastText_;
    std::uint64_t repeatCount_ = 1;
    bool haveLast_ = false;
};

// An entry as a list shows it, on one line: its final line break (LF or CR LF) removed, any other
// line break (a system error text after its message) shown as one blank.
std::string logDisplayLine(std::string_view line);

// Entries as a log file holds them (see LogList::exportText); the widget that lists them exports
// through this too.
std::string logExportText(const std::vector<std::string>& lines, std::string_view charset = {});
// Writes them to `path` as exportLogFile does; a path that is no regular file (or a capture piece)
// is refused without blocking and left untouched, its reason in *refusal.
bool exportLogLines(const std::vector<std::string>& lines, const std::filesystem::path& path,
                    std::string_view charset = {}, SaveRefusal* refusal = nullptr);

// The file a log export writes for the path the user chose: the file name is lowered (the folders
// keep their case, they are case-sensitive here), and ".log" is appended unless the name already
// contains ".log".
std::filesystem::path logExportPath(const std::filesystem::path& chosen);

// Creates (or empties) `path` and writes list.exportText() to it. False when it cannot be opened or
// written.
bool exportLogFile(const LogList& list, const std::filesystem::path& path, std::string_view charset = {});

} // namespace valkyn
