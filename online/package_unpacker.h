#pragma once
// Unpacking a downloaded update package into a staging folder, and the checks that decide whether
// what it holds may be installed. The archiver is run by its fixed path with an argument list,
// never through a shell. An entry passes only when the listing states that it is a regular file or
// a folder; a package is refused whole when any entry is a link, a device, a FIFO or of a type the
// listing does not state, has an absolute name, a ".." component or a control character in its
// name, or when the listed sizes add up to more than MaxUnpackedBytes or than the free space.
// After unpacking, the staging folder must hold exactly the listed names with the listed types
// and sizes: the archiver shows some names otherwise than it writes them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

inline constexpr char ArchiverPath[] = "/usr/bin/7zz";

// The most that the entries of one package may add up to. A program's package is far smaller; a
// package over this is refused before anything is unpacked.
inline constexpr std::uint64_t MaxUnpackedBytes = std::uint64_t(2) << 30;

struct ArchiveEntry {
    std::string path;
    std::string attributes;   // "Attributes": Windows letters and/or a Unix mode text
    std::string symbolicLink; // target named by the listing, empty for none
    std::string hardLink;
    std::string mode;   // "Mode" (tar, disk images): a Unix mode text such as "prw-r--r--"
    std::string folder; // "Folder": "+" or "-", empty when not listed
    std::optional<std::uint64_t> size;
};

// What the listing states an entry to be.
enum class EntryType { Unstated, File, Folder, SymbolicLink, HardLink, Special, Unknown };
EntryType archiveEntryType(const ArchiveEntry& entry);

// The entries of the archiver's technical listing ("l -slt -ba"); nothing when the text is not
// such a listing (a line that is neither "Name = value" nor blank, or a value before any "Path").
std::optional<std::vector<ArchiveEntry>> parseArchiveListing(std::string_view text);

// Why this entry may not be installed, or an empty text when it may.
std::string archiveEntryFault(const ArchiveEntry& entry);

// Walks the folder with lstat and names the first entry that is not a plain folder or a regular
// file with a single link, or whose name holds a control character; empty when the whole tree is
// sound.
std::string stagingTreeFault(const std::filesystem::path& root);

// The same walk, and the tree must hold exactly the listed entries (and the folders above them),
// each of its listed type and size; empty when it does.
std::string stagingTreeFault(const std::filesystem::path& root, const std::vector<ArchiveEntry>& listed);

// Why the listed entries may not be unpacked into `staging` by their total size (over
// MaxUnpackedBytes, over the free space there, a file without a size); empty when they may.
std::string unpackedSizeFault(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& staging);

// Lists the package, checks every entry, unpacks it into `staging` (an empty folder) and checks
// what arrived there. False with the reason in `why` when any step fails; what was unpacked is then
// left for the caller to remove with the staging folder.
bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   const std::string& archiver = ArchiverPath);

} // namespace valkyn
