#include "online/package_unpacker.h"

#include "platform/sys/child_process.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace valkyn {

namespace {

// Listing and unpacking get generous limits: a package is small, but the machine may be loaded.
constexpr std::chrono::minutes ArchiverLimit{10};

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
        // A fault names the entry as the listing does, not the staging folder, which goes with
        // the refusal.
        const std::filesystem::path& path = it->path();
        const std::string name = path.lexically_relative(root).generic_string();
        const std::string shown = shownName(name);
        if (hasControlCharacter(name))
            return "a control character in a name: " + shown;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return "cannot examine " + shown;
        if (S_ISLNK(st.st_mode))
            return "a symbolic link: " + shown;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return "a special file: " + shown;
        if (S_ISREG(st.st_mode) && st.st_nlink != 1)
            return "a hard link: " + shown;
        if (std::string fault = visit(name, st); !fault.empty())
            return fault;
    }
    if (ec)
        return "the staging folder cannot be read: " + ec.message();
    return {};
}

// Gives the staged file of that listed name the mode; why it cannot, or an empty text.
std::string setStagedMode(const std::filesystem::path& staging, const std::string& name, mode_t mode)
{
    if (::chmod((staging / name).c_str(), mode) != 0)
        return "cannot set the mode of " + shownName(name) + ": " + std::strerror(errno);
    return {};
}

// The process's file-mode creation mask, read where the system shows it: umask() reads it only by
// setting it, for a moment, for every thread. 022 where it cannot be read.
mode_t fileCreationMask()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Umask:"))
            continue;
        const std::size_t digits = line.find_first_not_of(" \t", 6);
        unsigned mask = 0;
        if (digits != std::string::npos &&
            std::from_chars(line.data() + digits, line.data() + line.size(), mask, 8).ec == std::errc())
            return static_cast<mode_t>(mask & 0777);
        break;
    }
    return 022;
}

// Gives each staged file whose entry has no file-type bits the permissions the entry states (the
// archiver unpacks it by the umask alone) less the umask, as the archiver does for a file of a
// typed mode: no package makes a program file writable by others where the user's files are not.
std::string setUntypedPermissions(const std::filesystem::path& staging, const std::vector<ArchiveEntry>& listed)
{
    const mode_t mask = fileCreationMask();
    for (const ArchiveEntry& entry : listed) {
        if (archiveEntryType(entry) != EntryType::File)
            continue;
        if (const std::optional<std::uint32_t> permissions = untypedPermissions(entry)) {
            if (std::string fault = setStagedMode(staging, normalisedName(entry.path), *permissions & ~mask);
                !fault.empty())
                return fault;
        }
    }
    return {};
}

} // namespace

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
            return "a name listed twice: " + shownName(entry.path);
    }
    std::string fault = walkStaging(root, [&](const std::string& name, const struct stat& st) -> std::string {
        const auto it = expected.find(name);
        if (it == expected.end())
            return "an entry the listing does not name: " + shownName(name);
        it->second.seen = true;
        const bool folder = S_ISDIR(st.st_mode);
        if (folder != (it->second.type == EntryType::Folder))
            return "an entry of another type than listed: " + shownName(name);
        if (!folder && it->second.size && static_cast<std::uint64_t>(st.st_size) != *it->second.size)
            return "a file of another size than listed: " + shownName(name);
        return {};
    });
    if (!fault.empty())
        return fault;
    for (const auto& [name, entry] : expected) {
        if (!entry.seen)
            return "a listed entry that did not arrive: " + shownName(name);
    }
    return {};
}

std::string setUnstatedModes(const std::filesystem::path& staging, const std::vector<ArchiveEntry>& listed,
                             const std::filesystem::path& installed)
{
    for (const ArchiveEntry& entry : listed) {
        if (archiveEntryType(entry) != EntryType::File || archiveEntryStatesMode(entry))
            continue;
        const std::string name = normalisedName(entry.path);
        mode_t mode = 0644;
        if (struct stat st {}; ::stat((installed / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 07777;
        if (std::string fault = setStagedMode(staging, name, mode); !fault.empty())
            return fault;
    }
    return {};
}

bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   const std::string& archiver)
{
    std::vector<ArchiveEntry> listed;
    return unpackPackage(package, staging, why, listed, archiver);
}

bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   std::vector<ArchiveEntry>& listed, const std::string& archiver)
{
    // The listing is read as it comes and checked as it goes; a fault ends the archiver at once.
    ListingCheck check(staging);
    const sys::ProcessOutcome listing =
        sys::streamProcess(archiver, {"l", "-slt", "-sccUTF-8", "--", package.string()}, ArchiverLimit,
                           [&](std::string_view piece) { return check.read(piece); });
    if (!listing.started) {
        why = "the archiver " + archiver + " cannot be run";
        return false;
    }
    if (!check.fault().empty()) {
        why = check.fault();
        return false;
    }
    if (listing.timedOut) {
        why = "the archiver did not finish listing the package within " + std::to_string(ArchiverLimit.count()) +
              " minutes";
        return false;
    }
    if (listing.exitCode != 0) {
        why = "the package cannot be read as an archive";
        return false;
    }
    if (!check.finish()) {
        why = check.fault();
        return false;
    }
    // Errors to the collected output, the rest of it silenced, so that a failure can be named.
    const sys::ProcessOutcome unpacked = sys::runProcess(
        archiver,
        {"x", "-y", "-bd", "-bso0", "-bsp0", "-bse1", "-sccUTF-8", std::string(check.packageType()->archiverSwitch),
         "-o" + staging.string(), "--", package.string()},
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
    why = stagingTreeFault(staging, check.entries());
    if (!why.empty()) {
        why = "the package holds " + why;
        return false;
    }
    why = setUntypedPermissions(staging, check.entries());
    if (!why.empty())
        return false;
    listed = check.takeEntries();
    return true;
}

} // namespace valkyn
