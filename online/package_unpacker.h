#pragma once
// Unpacking a downloaded update package into a staging folder, and the checks that decide whether
// what it holds may be installed. The archiver is run by its fixed path with an argument list,
// never through a shell. A package is refused whole when any entry is a link, a device or other
// special file, or has an absolute name or a ".." component: such an entry could write, or point,
// outside the program's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

inline constexpr char ArchiverPath[] = "/usr/bin/7zz";

struct ArchiveEntry {
    std::string path;
    std::string attributes;
    std::string symbolicLink; // target named by the listing, empty for none
    std::string hardLink;
};

// The entries of the archiver's technical listing ("l -slt -ba"); nothing when the text is not
// such a listing (a line that is neither "Name = value" nor blank, or a value before any "Path").
std::optional<std::vector<ArchiveEntry>> parseArchiveListing(std::string_view text);

// Why this entry may not be installed, or an empty text when it may.
std::string archiveEntryFault(const ArchiveEntry& entry);

// Walks the folder with lstat and names the first entry that is not a plain folder or a regular
// file with a single link; empty when the whole tree is sound.
std::string stagingTreeFault(const std::filesystem::path& root);

// Lists the package, checks every entry, unpacks it into `staging` (an empty folder) and checks
// what arrived there. False with the reason in `why` when any step fails; what was unpacked is then
// left for the caller to remove with the staging folder.
bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   const std::string& archiver = ArchiverPath);

} // namespace valkyn
