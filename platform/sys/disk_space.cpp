/*
 * Free-space answers come from one process-wide DiskSpace: the statvfs one made on first use, or
 * the object last installed by setDiskSpace. The pointer is stored with release and loaded with
 * acquire, so a reader on another thread sees the installed object fully built.
 */
#include "platform/sys/disk_space.h"

#include <sys/statvfs.h>

#include <atomic>

namespace valkyn::sys {

namespace {

const DiskSpace& systemDiskSpace()
{
    static const DiskSpace source;
    return source;
}

std::atomic<const DiskSpace*> installed{nullptr};

} // namespace

std::optional<std::uint64_t> DiskSpace::freeBytes(const std::string& path) const
{
    struct statvfs st {};
    if (path.empty() || ::statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    // f_bavail counts blocks free to unprivileged users in units of f_frsize; both are widened to
    // 64 bits before they are multiplied.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

const DiskSpace& diskSpace()
{
    const DiskSpace* source = installed.load(std::memory_order_acquire);
    return source != nullptr ? *source : systemDiskSpace();
}

void setDiskSpace(const DiskSpace* source)
{
    installed.store(source, std::memory_order_release);
}

} // namespace valkyn::sys
