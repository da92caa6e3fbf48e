/*
 * Reads, edits and writes INI text kept as ordered sections of ordered entries. Lookup ignores
 * ASCII case through two maps: sectionIndex_ maps a lower-cased section name to its position, and
 * keyIndex_ maps a keyId to an entry's position in its section. parse and load build the object
 * through addSection and addEntry, setString checks and edits it, and toText and save write it
 * back. Values are kept byte for byte, blanks included. save writes a temporary file and renames
 * it over the target, after removeStaleTemporaryFiles clears temporaries left by processes that
 * have exited.
 */
#include "settings/ini_file.h"

#include "engine/log.h"
#include "platform/sys/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

#include <fmt/core.h>

namespace valkyn {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string errnoText(int e)
{
    return std::strerror(e);
}

std::string keyId(std::size_t section, std::string_view key)
{
    // The NUL between section index and key keeps pairs apart that plain joining would merge:
    // section 1 with key "2x" and section 12 with key "x" would both read "12x".
    std::string id = std::to_string(section);
    id += '\0';
    id += asciiLower(key);
    return id;
}

bool hasLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A name that reads back as itself: not empty, no blank at either end (reading trims them).
bool keepsItsSpelling(std::string_view s)
{
    return !s.empty() && !isBlank(s.front()) && !isBlank(s.back());
}

} // namespace

std::string asciiLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int parseProfileInt(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Digits are read up to the first non-digit in unsigned 32-bit arithmetic, so "-12abc" gives
    // -12, no digits give 0, and a number too large wraps: "4294967297" gives 1.
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

IniFile IniFile::parse(std::string_view text)
{
    IniFile ini;
    // A UTF-8 byte order mark at the start is dropped so that it does not become part of the first
    // line.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    Section* current = nullptr;
    bool lineFeedAhead = true;
    while (!text.empty()) {
        // Lines end at "\n" while one remains; after the last one the rest is split at "\r":
        // "a=1\nb=2\rc=3" gives "a=1", "b=2" and "c=3".
        std::size_t eol = lineFeedAhead ? text.find('\n') : std::string_view::npos;
        if (eol == std::string_view::npos) {
            lineFeedAhead = false;
            eol = text.find('\r');
        }
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Strips the carriage return of a "\r\n" ending; it is the only thing ever removed from
        // the end of a value.
        while (line.ends_with('\r'))
            line.remove_suffix(1);
        // Blanks in front of a key or section go; the value behind '=' is kept exactly as it stands,
        // blanks included (flow files cut hexadecimal text into pieces that may begin or end with one).
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            line = trim(line);
            const std::size_t close = line.find(']');
            // The name runs to the first "]" or, without one, to the end of the line; any text
            // after "]" is ignored.
            const std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
            // Sections match without regard to ASCII case, so "[Main]" after "[main]" continues
            // the first section.
            current = ini.findSectionMutable(name);
            if (!current)
                current = &ini.addSection(name);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        if (key.empty())
            continue;
        // A repeated section adds only keys not seen before.
        const std::size_t section = ini.sectionIndex(current);
        // Within one section the first value of a key wins as well, and later ones are dropped.
        if (!ini.findEntry(section, key))
            ini.addEntry(section, key, value);
    }
    return ini;
}

std::optional<IniFile> IniFile::load(const std::filesystem::path& file, std::string* error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error)
            *error = errnoText(errno);
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        if (error)
            *error = "read error";
        return std::nullopt;
    }
    return parse(buf.str());
}

const IniFile::Section* IniFile::findSection(std::string_view section) const
{
    const auto it = sectionIndex_.find(asciiLower(section));
    return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

IniFile::Section* IniFile::findSectionMutable(std::string_view section)
{
    return const_cast<Section*>(std::as_const(*this).findSection(section));
}

IniFile::Section& IniFile::addSection(std::string_view name)
{
    sectionIndex_.emplace(asciiLower(name), sections_.size());
    sections_.push_back(Section{std::string(name), {}});
    return sections_.back();
}

const IniFile::Entry* IniFile::findEntry(std::size_t section, std::string_view key) const
{
    const auto it = keyIndex_.find(keyId(section, key));
    return it == keyIndex_.end() ? nullptr : &sections_[section].entries[it->second];
}

void IniFile::addEntry(std::size_t section, std::string_view key, std::string_view value)
{
    auto& entries = sections_[section].entries;
    // The key must not be in the section yet; parse and setString call findEntry first to make
    // sure of it.
    keyIndex_.emplace(keyId(section, key), entries.size());
    entries.push_back(Entry{std::string(key), std::string(value)});
}

bool IniFile::hasSection(std::string_view section) const
{
    return findSection(section) != nullptr;
}

std::vector<unsigned> IniFile::numberedSections(std::string_view prefix, unsigned below) const
{
    const std::string lowerPrefix = asciiLower(prefix);
    std::vector<unsigned> numbers;
    for (const auto& section : sections_) {
        const std::string lower = asciiLower(section.name);
        if (!lower.starts_with(lowerPrefix))
            continue;
        // With prefix "Task", the sections "Task3", "task10" and "TaskX" give 3 and 10, while
        // "Task03" gives nothing, because a leading zero is refused, so it cannot repeat the 3 of
        // "Task3".
        const std::string_view digits = std::string_view(lower).substr(lowerPrefix.size());
        // Ten digits could pass 32 bits; a count is never that large.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
            (digits.size() > 1 && digits.front() == '0'))
            continue;
        unsigned n = 0;
        for (char c : digits)
            n = n * 10u + static_cast<unsigned>(c - '0');
        if (n < below)
            numbers.push_back(n);
    }
    // Section names are unique without regard to case, so every number appears once.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    const Section* s = findSection(section);
    if (!s)
        return std::nullopt;
    if (const Entry* e = findEntry(sectionIndex(s), key))
        return e->value;
    return std::nullopt;
}

std::optional<std::string> withoutOuterBlanks(std::string_view text)
{
    // An empty or all-blank text gives none, so trimmedValue treats a blank value like a missing
    // key.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> IniFile::trimmedValue(std::string_view section, std::string_view key) const
{
    const auto v = value(section, key);
    return v ? withoutOuterBlanks(*v) : std::nullopt;
}

std::string IniFile::getString(std::string_view section, std::string_view key, std::string_view fallback) const
{
    auto v = value(section, key);
    // The fallback is used only when the key is missing; an empty value is returned as the empty
    // string.
    return v ? *v : std::string(fallback);
}

int IniFile::getInt(std::string_view section, std::string_view key, int fallback) const
{
    auto v = value(section, key);
    // An empty value falls back, but a non-numeric one does not: "abc" reads as 0.
    if (!v || v->empty())
        return fallback;
    return parseProfileInt(*v);
}

bool IniFile::setString(std::string_view section, std::string_view key, std::string_view value)
{
    const bool sectionOk = keepsItsSpelling(section) && !hasLineBreak(section) && section.find(']') == section.npos;
    // key.front() is reached only after keepsItsSpelling has ruled out an empty key. On reading, a
    // key with "=" would split there, one starting with "[" would open a section, and one starting
    // with ";" or "#" would become a comment. A section name with "]" would end early.
    const bool keyOk = keepsItsSpelling(key) && !hasLineBreak(key) && key.find('=') == key.npos && key.front() != '[' &&
                       key.front() != ';' && key.front() != '#';
    // Nothing is changed when a check fails; the refusal goes to both the output and the debug
    // trace.
    if (!sectionOk || !keyOk || hasLineBreak(value)) {
        const std::string text =
            fmt::format("配置项 [{}] {} 未写入：节名、键名或值中含有换行符或无法写成一行的字符\n", section, key);
        logToOutputText(text);
        debugTraceText(text);
        return false;
    }
    Section* s = findSectionMutable(section);
    if (!s)
        s = &addSection(section);
    const std::size_t index = sectionIndex(s);
    if (const Entry* e = findEntry(index, key)) {
        const_cast<Entry*>(e)->value.assign(value);
        return true;
    }
    addEntry(index, key, value);
    return true;
}

void IniFile::setInt(std::string_view section, std::string_view key, long long value)
{
    // Goes through setString, so its checks on section and key apply here too, and a refusal is
    // only logged.
    setString(section, key, fmt::format("{}", value));
}

std::string IniFile::toText() const
{
    std::string out;
    bool first = true;
    for (const auto& s : sections_) {
        // A blank line separates sections; a section without entries is still written as its
        // header, and no byte order mark is added.
        if (!first)
            out += '\n';
        first = false;
        out += '[';
        out += s.name;
        out += "]\n";
        for (const auto& e : s.entries) {
            out += e.key;
            out += '=';
            out += e.value;
            out += '\n';
        }
    }
    return out;
}

bool IniFile::save(const std::filesystem::path& file, std::string* error) const
{
    auto fail = [&](std::string what) {
        if (error)
            *error = std::move(what);
        return false;
    };
    const std::string text = toText();
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");

    removeStaleTemporaryFiles(folder, file.filename().string());
    // A fresh name in the same folder, so that the rename replaces the file in one step.
    std::filesystem::path temp;
    int fd = -1;
    // O_EXCL refuses a name that already exists, so each attempt takes the next number, and any
    // error other than EEXIST ends the search. The ".name.tmp-pid-n" form is the one
    // removeStaleTemporaryFiles looks for.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder / fmt::format(".{}.tmp-{}-{}", file.filename().string(), ::getpid(), attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(fmt::format("{}: {}", file.string(), errnoText(errno)));

    sys::UniqueFd guard(fd);
    bool ok = true;
    int err = 0;
    std::size_t done = 0;
    // Loops because write may store fewer bytes than asked for, and retries a write interrupted by
    // a signal.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            // errno is kept at once because the calls that follow, unlink among them, may change
            // it.
            err = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // Flushes the data before the rename, so the file that takes the name already has its contents
    // on disk.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    // release takes the descriptor from the guard, so close runs once here and its result is
    // checked.
    if (::close(guard.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(fmt::format("{}: {}", file.string(), errnoText(err)));
    }
    // Make the rename itself durable; a failure here no longer endangers either version.
    sys::UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0)
        ::fsync(dirFd.get());
    return true;
}

std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder, const std::string& name)
{
    const std::string prefix = "." + name + ".tmp-";
    std::size_t removed = 0;
    std::error_code ec;
    // A folder that cannot be read, or an error while listing it, ends the scan without any
    // report.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (!file.starts_with(prefix))
            continue;
        // "<pid>-<n>"
        const std::string_view rest = std::string_view(file).substr(prefix.size());
        const std::size_t dash = rest.find('-');
        // The pid part must be one to nine characters, which also keeps the parsed number within a
        // long.
        if (dash == 0 || dash == std::string_view::npos || dash > 9)
            continue;
        long pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            digits = digits && c >= '0' && c <= '9';
            pid = pid * 10 + (c - '0');
        }
        if (!digits || pid <= 0 || pid == static_cast<long>(::getpid()))
            continue;
        // Only a process that is gone: a running one (whoever owns it) may still be saving.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        // kill with signal 0 only checks the process: success, or EPERM for another user's
        // process, means it still runs, so only ESRCH gets this far.
        std::error_code removeError;
        if (std::filesystem::remove(it->path(), removeError))
            ++removed;
    }
    return removed;
}

} // namespace valkyn
