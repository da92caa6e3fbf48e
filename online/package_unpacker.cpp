#include "online/package_unpacker.h"

#include "platform/sys/child_process.h"

#include <sys/stat.h>

namespace valkyn {

namespace {

// Listing and unpacking get generous limits: a package is small, but the machine may be loaded.
constexpr std::chrono::minutes ArchiverLimit{10};

bool isSeparator(char c)
{
    // Archives made on another system may use either separator; both count, so that neither can
    // hide a ".." component.
    return c == '/' || c == '\\';
}

std::string_view trimLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

// The Unix mode text in the attributes ("-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx"); '\0' when none.
char unixFileType(std::string_view attributes)
{
    std::size_t start = 0;
    while (start < attributes.size()) {
        std::size_t end = attributes.find(' ', start);
        if (end == std::string_view::npos)
            end = attributes.size();
        const std::string_view token = attributes.substr(start, end - start);
        if (token.size() == 10 && token.find_first_not_of("-rwxsStT", 1) == std::string_view::npos)
            return token[0];
        start = end + 1;
    }
    return '\0';
}

} // namespace

std::optional<std::vector<ArchiveEntry>> parseArchiveListing(std::string_view text)
{
    std::vector<ArchiveEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimLineEnd(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty())
            continue;
        const std::size_t eq = line.find(" = ");
        std::string_view name, value;
        if (eq != std::string_view::npos) {
            name = line.substr(0, eq);
            value = line.substr(eq + 3);
        } else if (line.size() >= 2 && line.substr(line.size() - 2) == " =") {
            name = line.substr(0, line.size() - 2);
        } else {
            return std::nullopt;
        }
        if (name == "Path") {
            entries.push_back({std::string(value), {}, {}, {}});
            continue;
        }
        if (entries.empty())
            return std::nullopt;
        if (name == "Attributes")
            entries.back().attributes = value;
        else if (name == "Symbolic Link")
            entries.back().symbolicLink = value;
        else if (name == "Hard Link")
            entries.back().hardLink = value;
    }
    return entries;
}

std::string archiveEntryFault(const ArchiveEntry& entry)
{
    const std::string& name = entry.path;
    if (name.empty())
        return "an entry without a name";
    if (isSeparator(name.front()) || (name.size() >= 2 && name[1] == ':'))
        return "an absolute name: " + name;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !isSeparator(name[end]))
            ++end;
        if (name.compare(start, end - start, "..") == 0)
            return "a \"..\" component: " + name;
        start = end + 1;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20)
            return "a control character in a name: " + name;
    }
    if (!entry.symbolicLink.empty())
        return "a symbolic link: " + name;
    if (!entry.hardLink.empty())
        return "a hard link: " + name;
    const char type = unixFileType(entry.attributes);
    if (type == 'l')
        return "a symbolic link: " + name;
    if (type != '\0' && type != '-' && type != 'd')
        return "a special file: " + name;
    return {};
}

std::string stagingTreeFault(const std::filesystem::path& root)
{
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec);
    if (ec)
        return "the staging folder cannot be read: " + ec.message();
    for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return "the staging folder cannot be read: " + ec.message();
        const std::filesystem::path& path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return "cannot examine " + path.string();
        if (S_ISLNK(st.st_mode))
            return "a symbolic link: " + path.string();
        if (S_ISDIR(st.st_mode))
            continue;
        if (!S_ISREG(st.st_mode))
            return "a special file: " + path.string();
        if (st.st_nlink != 1)
            return "a hard link: " + path.string();
    }
    if (ec)
        return "the staging folder cannot be read: " + ec.message();
    return {};
}

bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   const std::string& archiver)
{
    const sys::ProcessOutcome listing =
        sys::runProcess(archiver, {"l", "-slt", "-ba", "-sccUTF-8", "--", package.string()}, ArchiverLimit);
    if (!listing.started) {
        why = "the archiver " + archiver + " cannot be run";
        return false;
    }
    if (listing.exitCode != 0) {
        why = "the package cannot be read as an archive";
        return false;
    }
    const std::optional<std::vector<ArchiveEntry>> entries = parseArchiveListing(listing.output);
    if (!entries || entries->empty()) {
        why = "the package's listing cannot be read";
        return false;
    }
    for (const ArchiveEntry& entry : *entries) {
        why = archiveEntryFault(entry);
        if (!why.empty()) {
            why = "the package holds " + why;
            return false;
        }
    }
    const sys::ProcessOutcome unpacked = sys::runProcess(
        archiver, {"x", "-y", "-bd", "-sccUTF-8", "-o" + staging.string(), "--", package.string()}, ArchiverLimit);
    if (unpacked.exitCode != 0) {
        why = "the package cannot be unpacked";
        return false;
    }
    why = stagingTreeFault(staging);
    if (!why.empty()) {
        why = "the package holds " + why;
        return false;
    }
    return true;
}

} // namespace valkyn
