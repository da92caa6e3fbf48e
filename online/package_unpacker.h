#pragma once
// Unpacking a downloaded update package into a staging folder, and the checks that decide whether
// what it holds may be installed. The archiver is run by its fixed path with an argument list,
// never through a shell. Its listing is read whole and checked (package_listing.h) before anything
// is unpacked, and the package is unpacked as the type the listing states. After unpacking, the
// staging folder must hold exactly the listed names with the listed types and sizes: the archiver
// shows some names otherwise than it writes them.
#include "online/package_listing.h"

#include <filesystem>
#include <string>
#include <vector>

namespace valkyn {

inline constexpr char ArchiverPath[] = "/usr/bin/7zz";

// Walks the folder with lstat and names the first entry that is not a plain folder or a regular
// file with a single link, or whose name holds a control character; empty when the whole tree is
// sound.
std::string stagingTreeFault(const std::filesystem::path& root);

// The same walk, and the tree must hold exactly the listed entries (and the folders above them),
// each of its listed type and size; empty when it does.
std::string stagingTreeFault(const std::filesystem::path& root, const std::vector<ArchiveEntry>& listed);

// Lists the package, checks every entry, unpacks it into `staging` (an empty folder), checks what
// arrived there and gives each file without file-type bits the permissions its entry states
// (untypedPermissions) less the umask, as the archiver unpacks a file of a typed mode. False with
// the reason in `why` when any step fails; what was unpacked is then left for the caller to remove
// with the staging folder.
bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   const std::string& archiver = ArchiverPath);
// The same, and on success the listed entries in `listed`.
bool unpackPackage(const std::filesystem::path& package, const std::filesystem::path& staging, std::string& why,
                   std::vector<ArchiveEntry>& listed, const std::string& archiver = ArchiverPath);

// Gives each unpacked file whose listed entry states no Unix permissions (archiveEntryStatesMode)
// the permissions of the file it replaces in `installed`, or 0644 when it replaces none: the
// archiver unpacks such a file by the umask, and a program that replaces an executable one must
// stay startable. Run on a checked staging folder; why a mode cannot be set, or an empty text.
std::string setUnstatedModes(const std::filesystem::path& staging, const std::vector<ArchiveEntry>& listed,
                             const std::filesystem::path& installed);

} // namespace valkyn
