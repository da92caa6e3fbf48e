#include "settings/ini_file.h"

#include "platform/sys/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <utility>
#include <unistd.h>

#include <fmt/core.h>

namespace valkyn {

namespace {

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string errnoText(int e) { return std::strerror(e); }


} // namespace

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
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    Section* current = nullptr;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.ends_with('\r'))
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
            const std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
            current = ini.findSectionMutable(name);
            if (!current) {
                ini.sections_.push_back(Section{std::string(name), {}});
                current = &ini.sections_.back();
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        if (key.empty())
            continue;
        bool seen = false;
        for (const auto& e : current->entries)
            if (equalNoCase(e.key, key)) {
                seen = true;
                break;
            }
        // A repeated section adds only keys not seen before.
        if (!seen)
            current->entries.push_back(Entry{std::string(key), std::string(value)});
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
    for (const auto& s : sections_)
        if (equalNoCase(s.name, section))
            return &s;
    return nullptr;
}

IniFile::Section* IniFile::findSectionMutable(std::string_view section)
{
    return const_cast<Section*>(std::as_const(*this).findSection(section));
}

bool IniFile::hasSection(std::string_view section) const { return findSection(section) != nullptr; }

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    const Section* s = findSection(section);
    if (!s)
        return std::nullopt;
    for (const auto& e : s->entries)
        if (equalNoCase(e.key, key))
            return e.value;
    return std::nullopt;
}

std::string IniFile::getString(std::string_view section, std::string_view key, std::string_view fallback) const
{
    auto v = value(section, key);
    return v ? *v : std::string(fallback);
}

int IniFile::getInt(std::string_view section, std::string_view key, int fallback) const
{
    auto v = value(section, key);
    if (!v || v->empty())
        return fallback;
    return parseProfileInt(*v);
}

void IniFile::setString(std::string_view section, std::string_view key, std::string_view value)
{
    Section* s = findSectionMutable(section);
    if (!s) {
        sections_.push_back(Section{std::string(section), {}});
        s = &sections_.back();
    }
    for (auto& e : s->entries)
        if (equalNoCase(e.key, key)) {
            e.value.assign(value);
            return;
        }
    s->entries.push_back(Entry{std::string(key), std::string(value)});
}

void IniFile::setInt(std::string_view section, std::string_view key, long long value)
{
    setString(section, key, fmt::format("{}", value));
}

std::string IniFile::toText() const
{
    std::string out;
    bool first = true;
    for (const auto& s : sections_) {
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

    // A fresh name in the same folder, so that the rename replaces the file in one step.
    std::filesystem::path temp;
    int fd = -1;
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
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            err = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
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

} // namespace valkyn
