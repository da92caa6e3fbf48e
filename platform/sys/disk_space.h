#pragma once
// Free disk space as the display control's disk guard and the storage settings ask for it: the
// bytes available to this process (not to the superuser) on the file system that holds a path.
#include <cstdint>
#include <optional>
#include <string>

namespace valkyn::sys {

class DiskSpace {
public:
    virtual ~DiskSpace() = default;
    // Bytes available to the caller on the disk of path; nothing when the system cannot tell
    // (missing path, no permission).
    virtual std::optional<std::uint64_t> freeBytes(const std::string& path) const;
};

// The process-wide source that the disk guard uses: statvfs unless a test installs another one.
// The installed object must outlive its use; nullptr restores statvfs.
const DiskSpace& diskSpace();
void setDiskSpace(const DiskSpace* source);

} // namespace valkyn::sys
