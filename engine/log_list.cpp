/*
 * Keeps the entries of one log list as ready-made lines and turns them into export files. append
 * builds each line through prefix and entryLine, applies the repeat rule, and trims the oldest
 * entries in batches; it reports each step as a Change for the widget to mirror. logDisplayLine
 * flattens an entry to one line, and logExportText, logExportPath and exportLogLines turn those
 * lines into a file.
 */
#include "engine/log_list.h"

#include "engine/text_utils.h"

#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <fmt/core.h>

namespace valkyn {

namespace {

// Strips one final CR LF, or else one final LF; a lone final CR stays in place.
std::string_view withoutFinalLineBreak(std::string_view line)
{
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n'))
        line.remove_suffix(1);
    return line;
}

// The prefix and the text, and from a count of 2 on " (n)": before the text's final line break,
// so that the count stands on the text's line, not on a line of its own.
std::string entryLine(const LocalTime& time, std::string_view text, std::uint64_t count)
{
    const std::string_view body = withoutFinalLineBreak(text);
    std::string line = LogList::prefix(time);
    line += body;
    // Example: text "abc\n" with count 3 gives prefix + "abc (3)\n". The substring taken from
    // body.size() puts the stripped line break back after the count.
    if (count > 1)
        line += fmt::format(" ({})", count);
    line += text.substr(body.size());
    return line;
}

} // namespace

std::string LogList::prefix(const LocalTime& t)
{
    return fmt::format("{:02}:{:02}:{:02}:{:03}>> ", t.hour, t.minute, t.second, t.millisecond);
}

LogList::Change LogList::append(std::string_view text, const LocalTime& time, std::size_t repeats)
{
    // Zero repeats would write nothing yet still reset the repeat state, so zero counts as one
    // write.
    if (repeats == 0)
        repeats = 1;
    std::size_t removed = 0;
    // After clear() lines_ may be empty; then nothing is popped, and the text comes back as one
    // entry with the grown count, e.g. a third equal text after a clear gives one line ending "
    // (3)". When the list is not empty this branch keeps its size, so it needs no trimming.
    if (haveLast_ && text == lastText_) {
        repeatCount_ += repeats;
        if (!lines_.empty())
            lines_.pop_back();
        lines_.push_back(entryLine(time, text, repeatCount_));
        return {Change::Replaced, lines_.size() - 1};
    }
    // At 100000 entries a new text first drops the 1000 oldest: the list then holds 99001, and the
    // Change gives index 99000 and removedFront 1000.
    if (lines_.size() >= kMaxEntries) {
        removed = kRemovedAtOnce;
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(removed));
    }
    repeatCount_ = repeats;
    lastText_.assign(text);
    haveLast_ = true;
    lines_.push_back(entryLine(time, text, repeats));
    return {Change::Added, lines_.size() - 1, removed};
}

std::string logDisplayLine(std::string_view line)
{
    const std::string_view body = withoutFinalLineBreak(line);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // Example: "Error message: x\r\nmore\n" loses its final LF and becomes "Error message: x
        // more"; a lone CR or LF also becomes one blank.
        if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
            continue; // the LF that follows gives the blank
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

std::string logExportText(const std::vector<std::string>& lines, std::string_view charset)
{
    // Each entry on one line, as the list shows it, so that the file has one kind of line end.
    std::string utf8;
    for (const auto& line : lines) {
        utf8 += logDisplayLine(line);
        utf8 += "\r\n";
    }
    std::string set(charset);
    if (set.empty()) {
        // The codeset follows the user's settings only after setlocale has been called; the plain
        // C locale reports an ASCII name, which is taken as UTF-8 below.
        const char* codeset = nl_langinfo(CODESET);
        set = codeset ? codeset : "";
        if (set.empty() || set == "ANSI_X3.4-1968" || set == "ASCII" || set == "US-ASCII")
            set = "UTF-8";
    }
    // Only these three spellings skip conversion; any other name, including lower-case "utf8",
    // goes through utf8ToCharset.
    if (set == "UTF-8" || set == "utf-8" || set == "UTF8")
        return utf8;
    return utf8ToCharset(utf8, set.c_str());
}

std::string LogList::exportText(std::string_view charset) const
{
    return logExportText(lines_, charset);
}

std::filesystem::path logExportPath(const std::filesystem::path& chosen)
{
    std::filesystem::path result = chosen;
    // The whole file name is lowered before the test, so "Run.LOG" becomes "run.log" and "Out.TXT"
    // becomes "out.txt.log"; a name such as "my.logs" also counts as containing ".log".
    const std::u16string name = toLowerCase(chosen.filename().u16string());
    std::u16string file = name;
    if (file.find(u".log") == std::u16string::npos)
        file += u".log";
    result.replace_filename(std::filesystem::path(file));
    return result;
}

bool exportLogLines(const std::vector<std::string>& lines, const std::filesystem::path& path, std::string_view charset,
                    SaveRefusal* refusal)
{
    SaveTarget out = SaveTarget::open(path.string(), O_WRONLY | O_CREAT | O_TRUNC);
    // The reason is stored before the open check, so a caller also learns why a refused path was
    // left untouched.
    if (refusal)
        *refusal = out.refusal();
    if (!out.isOpen())
        return false;
    const std::string text = logExportText(lines, charset);
    std::size_t done = 0;
    // Writes may be partial, so the loop goes on from done. EINTR retries, while a write of zero
    // bytes or any other error returns false and leaves a partly written file.
    while (done < text.size()) {
        const ssize_t n = ::write(out.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    // Success also requires the close to report 0.
    return out.close() == 0;
}

bool exportLogFile(const LogList& list, const std::filesystem::path& path, std::string_view charset)
{
    return exportLogLines(list.lines(), path, charset);
}

} // namespace valkyn
