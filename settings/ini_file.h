#pragma once
// A small INI codec: "[section]" lines, each followed by "key=value" lines.
//
// Reading: sections and keys are compared without regard to (ASCII) case and the first occurrence
// wins; LF, CR LF and CR line ends are all read, the way the Windows profile functions read them: a
// line ends at the next LF, and only where no LF follows in the rest of the file does a CR end it
// (so a file with CR line ends reads as one with LF line ends, while a stray CR inside a line of an
// LF file stays in its value); CRs at the end of a line are dropped. A leading UTF-8 byte-order
// mark, blank lines and lines starting with ';' or '#' are skipped; blanks around section names and
// keys are dropped, but a value is everything behind the '=' up to the line end, kept verbatim
// (blanks at either end, no quotes, no escapes) and whole, whatever its length. Key lines before the
// first section and lines without '=' are ignored.
//
// Writing: sections and keys in the order they were first set, with the spelling of that first
// setting, "key=value" and LF line ends, a blank line between sections. A file is written whole to a
// temporary file in the same folder and then renamed over the old one, so a failed write leaves the
// old file as it was.
//
// A section, key or value holding CR or LF is never written: it would split its line and the
// next read would find other keys (even other sections) in it. setString refuses it and logs so.
// Look-ups go through an index, so reading and writing a file are linear in its size.
//
// A save also removes temporary files that earlier saves of processes no longer running left
// behind (a process killed during its save).
//
// Texts are UTF-8.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace valkyn {

class IniFile {
public:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    static IniFile parse(std::string_view text);

    // The file's contents; nullopt when it does not exist or cannot be read (`error` says why).
    static std::optional<IniFile> load(const std::filesystem::path& file, std::string* error = nullptr);

    bool hasSection(std::string_view section) const;
    // The numbers n below `below` for which the file has a section named `prefix` followed by n in
    // decimal (no sign, no leading zero), in ascending order: the sections of a numbered series
    // that are present, however large the count a file claims.
    std::vector<unsigned> numberedSections(std::string_view prefix, unsigned below) const;
    const Section* findSection(std::string_view section) const;
    const std::vector<Section>& sections() const { return sections_; }

    // The value when the key exists (it may be empty).
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // The value as the profile functions give it: without the blanks around it; none when the key is
    // missing or its value holds nothing but blanks.
    std::optional<std::string> trimmedValue(std::string_view section, std::string_view key) const;
    std::string getString(std::string_view section, std::string_view key, std::string_view fallback = {}) const;
    // A missing or empty key gives `fallback`; otherwise parseProfileInt of its value.
    int getInt(std::string_view section, std::string_view key, int fallback = 0) const;

    // Replaces the value of an existing key, else appends the key (and its section when new).
    // False, with a log text and nothing changed, when the section, key or value cannot be written
    // as one line (CR or LF in any of them, '=' in the key, ']' in the section name, or a section
    // or key that is empty or begins or ends with a blank).
    bool setString(std::string_view section, std::string_view key, std::string_view value);
    void setInt(std::string_view section, std::string_view key, long long value);

    std::string toText() const;

    // Writes toText() through a temporary file in the same folder renamed over `file`. False, with
    // `error` set and `file` untouched, when any step fails.
    bool save(const std::filesystem::path& file, std::string* error = nullptr) const;

private:
    Section* findSectionMutable(std::string_view section);
    Section& addSection(std::string_view name);
    const Entry* findEntry(std::size_t section, std::string_view key) const;
    void addEntry(std::size_t section, std::string_view key, std::string_view value);
    std::size_t sectionIndex(const Section* s) const { return static_cast<std::size_t>(s - sections_.data()); }

    std::vector<Section> sections_;
    // Lower-case section name → position in sections_; section position + '\0' + lower-case key
    // → position in that section's entries.
    std::unordered_map<std::string, std::size_t> sectionIndex_;
    std::unordered_map<std::string, std::size_t> keyIndex_;
};

// Removes the temporary files "." + name + ".tmp-<pid>-<n>" in folder whose process no longer
// runs. Returns how many were removed.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder, const std::string& name);

// The text without the blanks (spaces, tabs) around it; none when nothing else is left.
std::optional<std::string> withoutOuterBlanks(std::string_view text);

// The text with A-Z lowered: how section names and keys compare.
std::string asciiLower(std::string_view s);

// A decimal text read as a signed 32-bit integer the way profile files are read: leading blanks and
// one sign allowed, reading stops at the first character that is not a digit, no digit gives 0;
// values beyond 32 bits wrap.
int parseProfileInt(std::string_view text);

} // namespace valkyn
