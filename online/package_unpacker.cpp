#include "online/package_unpacker.h"

#include "platform/sys/child_process.h"
#include "platform/sys/disk_space.h"

#include <charconv>
#include <map>
#include <set>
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

bool isControlCharacter(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// A Unix mode text ("-rw-r--r--", "drwxr-xr-x", "prw-r--r--"): its type letter, or '\0' when the
// token is not one.
char unixTypeLetter(std::string_view token)
{
    if (token.size() != 10 || token.find_first_not_of("-rwxsStT", 1) != std::string_view::npos)
        return '\0';
    return token[0];
}

EntryType typeOfUnixLetter(char type)
{
    switch (type) {
    case '-': return EntryType::File;
    case 'd': return EntryType::Folder;
    case 'l': return EntryType::SymbolicLink;
    case 'p':
    case 'c':
    case 'b':
    case 's':
    case 'D': return EntryType::Special;
    default: return EntryType::Unknown;
    }
}

// Windows attribute letters as the archiver prints them. Only these are understood: read-only,
// hidden, system, archive, normal, temporary, compressed, not indexed, and the folder letter.
// Any other (a reparse point, a device, an encrypted or offline file, ...) leaves the type unknown.
EntryType typeOfWindowsLetters(std::string_view token)
{
    bool folder = false;
    for (const char c : token) {
        if (c == 'D')
            folder = true;
        else if (std::string_view("RHSANTCI").find(c) == std::string_view::npos)
            return EntryType::Unknown;
    }
    return folder ? EntryType::Folder : EntryType::File;
}

// Joins what one more statement says to what was stated before: a link or a special file outweighs
// everything, an unknown statement comes next, and a file stated as a folder elsewhere is unknown.
EntryType joinTypes(EntryType before, EntryType stated)
{
    auto rank = [](EntryType t) {
        switch (t) {
        case EntryType::SymbolicLink: return 5;
        case EntryType::HardLink: return 4;
        case EntryType::Special: return 3;
        case EntryType::Unknown: return 2;
        case EntryType::File:
        case EntryType::Folder: return 1;
        case EntryType::Unstated: return 0;
        }
        return 2;
    };
    if (before == EntryType::Unstated)
        return stated;
    if ((before == EntryType::File && stated == EntryType::Folder) ||
        (before == EntryType::Folder && stated == EntryType::File))
        return EntryType::Unknown;
    return rank(stated) > rank(before) ? stated : before;
}

// The name as the staged tree holds it: "." and empty components dropped, "/" between the rest.
std::string normalisedName(std::string_view name)
{
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// The first line of the archiver's error output that names an error, for "cannot be unpacked".
std::string archiverError(const std::string& output)
{
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string::npos)
            end = output.size();
        std::string_view line = trimLineEnd(std::string_view(output).substr(pos, end - pos));
        pos = end + 1;
        if (line.rfind("ERROR", 0) == 0)
            return std::string(line.substr(0, 300));
    }
    return {};
}

// Walks the tree with lstat and hands every entry (name relative to the root, its status) to the
// visitor; the first fault the visitor or the walk finds ends it.
template <class Visitor>
std::string walkStaging(const std::filesystem::path& root, Visitor visit)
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
        const std::string name = path.lexically_relative(root).generic_string();
        for (const char c : name) {
            if (isControlCharacter(c))
                return "a control character in a name: " + path.string();
        }
        if (S_ISLNK(st.st_mode))
            return "a symbolic link: " + path.string();
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return "a special file: " + path.string();
        if (S_ISREG(st.st_mode) && st.st_nlink != 1)
            return "a hard link: " + path.string();
        if (std::string fault = visit(name, st); !fault.empty())
            return fault;
    }
    if (ec)
        return "the staging folder cannot be read: " + ec.message();
    return {};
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
            entries.push_back({std::string(value), {}, {}, {}, {}, {}, {}});
            continue;
        }
        if (entries.empty())
            return std::nullopt;
        ArchiveEntry& entry = entries.back();
        if (name == "Attributes") {
            entry.attributes = value;
        } else if (name == "Mode") {
            entry.mode = value;
        } else if (name == "Folder") {
            entry.folder = value;
        } else if (name == "Symbolic Link") {
            entry.symbolicLink = value;
        } else if (name == "Hard Link") {
            entry.hardLink = value;
        } else if (name == "Size" && !value.empty()) {
            std::uint64_t size = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
            if (error != std::errc() || end != value.data() + value.size())
                return std::nullopt;
            entry.size = size;
        }
    }
    return entries;
}

EntryType archiveEntryType(const ArchiveEntry& entry)
{
    if (!entry.symbolicLink.empty())
        return EntryType::SymbolicLink;
    if (!entry.hardLink.empty())
        return EntryType::HardLink;
    EntryType type = EntryType::Unstated;
    std::size_t start = 0;
    const std::string_view attributes = entry.attributes;
    while (start < attributes.size()) {
        std::size_t end = attributes.find(' ', start);
        if (end == std::string_view::npos)
            end = attributes.size();
        const std::string_view token = attributes.substr(start, end - start);
        start = end + 1;
        if (token.empty())
            continue;
        const char letter = unixTypeLetter(token);
        type = joinTypes(type, letter != '\0' ? typeOfUnixLetter(letter) : typeOfWindowsLetters(token));
    }
    if (!entry.mode.empty()) {
        const char letter = unixTypeLetter(entry.mode);
        type = joinTypes(type, letter != '\0' ? typeOfUnixLetter(letter) : EntryType::Unknown);
    }
    // "Folder" alone states nothing (a FIFO is "not a folder" too), but it must not contradict.
    if ((entry.folder == "+" && type == EntryType::File) || (entry.folder == "-" && type == EntryType::Folder))
        return EntryType::Unknown;
    return type;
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
        if (isControlCharacter(c))
            return "a control character in a name: " + name;
    }
    switch (archiveEntryType(entry)) {
    case EntryType::File:
    case EntryType::Folder: return {};
    case EntryType::SymbolicLink: return "a symbolic link: " + name;
    case EntryType::HardLink: return "a hard link: " + name;
    case EntryType::Special: return "a special file: " + name;
    case EntryType::Unstated: return "an entry whose type the listing does not state: " + name;
    case EntryType::Unknown: break;
    }
    return "an entry of an unknown type: " + name;
}

std::string unpackedSizeFault(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& staging)
{
    std::uint64_t total = 0;
    for (const ArchiveEntry& entry : entries) {
        if (!entry.size) {
            if (archiveEntryType(entry) == EntryType::Folder)
                continue;
            return "an entry whose size is not listed: " + entry.path;
        }
        total = *entry.size > MaxUnpackedBytes ? MaxUnpackedBytes + 1 : total + *entry.size;
        if (total > MaxUnpackedBytes)
            return "more than " + std::to_string(MaxUnpackedBytes) + " bytes when unpacked";
    }
    const std::optional<std::uint64_t> free = sys::diskSpace().freeBytes(staging.string());
    if (free && total > *free)
        return "the package needs " + std::to_string(total) + " bytes, but only " + std::to_string(*free) +
               " are free in " + staging.string();
    return {};
}

std::string stagingTreeFault(const std::filesystem::path& root)
{
    return walkStaging(root, [](const std::string&, const struct stat&) { return std::string(); });
}

std::string stagingTreeFault(const std::filesystem::path& root, const std::vector<ArchiveEntry>& listed)
{
    struct Expected {
        EntryType type;
        std::optional<std::uint64_t> size;
        bool seen = false;
    };
    std::map<std::string, Expected> expected;
    for (const ArchiveEntry& entry : listed) {
        const std::string name = normalisedName(entry.path);
        const EntryType type = archiveEntryType(entry);
        if (name.empty())
            continue; // the staging folder itself
        // The folders above a name arrive with it, listed or not.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            expected.try_emplace(name.substr(0, slash), Expected{EntryType::Folder, {}});
        auto [it, added] =
            expected.try_emplace(name, Expected{type, type == EntryType::File ? entry.size : std::nullopt});
        if (!added && (it->second.type != type || type != EntryType::Folder))
            return "a name listed twice: " + entry.path;
    }
    std::string fault = walkStaging(root, [&](const std::string& name, const struct stat& st) -> std::string {
        const auto it = expected.find(name);
        if (it == expected.end())
            return "an entry the listing does not name: " + (root / name).string();
        it->second.seen = true;
        const bool folder = S_ISDIR(st.st_mode);
        if (folder != (it->second.type == EntryType::Folder))
            return "an entry of another type than listed: " + (root / name).string();
        if (!folder && it->second.size && static_cast<std::uint64_t>(st.st_size) != *it->second.size)
            return "a file of another size than listed: " + (root / name).string();
        return {};
    });
    if (!fault.empty())
        return fault;
    for (const auto& [name, entry] : expected) {
        if (!entry.seen)
            return "a listed entry that did not arrive: " + name;
    }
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
    why = unpackedSizeFault(*entries, staging);
    if (!why.empty()) {
        why = "the package is too large: " + why;
        return false;
    }
    // Errors to the collected output, the rest of it silenced, so that a failure can be named.
    const sys::ProcessOutcome unpacked = sys::runProcess(
        archiver,
        {"x", "-y", "-bd", "-bso0", "-bsp0", "-bse1", "-sccUTF-8", "-o" + staging.string(), "--", package.string()},
        ArchiverLimit);
    if (unpacked.exitCode != 0) {
        why = "the package cannot be unpacked: ";
        if (!unpacked.started)
            why += "the archiver " + archiver + " cannot be run";
        else if (unpacked.timedOut)
            why += "the archiver did not finish within " + std::to_string(ArchiverLimit.count()) + " minutes";
        else if (const std::string error = archiverError(unpacked.output); !error.empty())
            why += error;
        else
            why += "the archiver ended with exit status " + std::to_string(unpacked.exitCode);
        return false;
    }
    why = stagingTreeFault(staging, *entries);
    if (!why.empty()) {
        why = "the package holds " + why;
        return false;
    }
    return true;
}

} // namespace valkyn
