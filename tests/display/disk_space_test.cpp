// Free disk space: the statvfs query and the replaceable source the disk guard reads.
#include "platform/sys/disk_space.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

// A fixed source: it answers 12345 for any path and records the path it was asked about. The field
// is mutable because freeBytes is const.
class FixedDiskSpace : public sys::DiskSpace {
public:
    std::optional<std::uint64_t> freeBytes(const std::string& path) const override
    {
        last = path;
        return 12345;
    }
    mutable std::string last;
};

TEST(DiskSpace, StatvfsAnswersForAFolderAndNotForAMissingOne)
{
    test::TempDir dir("valkyn-disk");
    const sys::DiskSpace statvfs;
    const auto free = statvfs.freeBytes(dir.path().string());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // A missing path, or an empty string, gives no value instead of a number.
    EXPECT_FALSE(statvfs.freeBytes((dir / "missing" / "deeper").string()).has_value());
    EXPECT_FALSE(statvfs.freeBytes("").has_value());
}

TEST(DiskSpace, InstalledSourceReplacesStatvfsUntilRemoved)
{
    FixedDiskSpace fixed;
    // setDiskSpace installs a process-wide source; passing nullptr goes back to statvfs, which
    // then answers nothing for a path that does not exist.
    sys::setDiskSpace(&fixed);
    EXPECT_EQ(sys::diskSpace().freeBytes("/capture"), std::optional<std::uint64_t>(12345));
    EXPECT_EQ(fixed.last, "/capture");
    sys::setDiskSpace(nullptr);
    EXPECT_FALSE(sys::diskSpace().freeBytes("/definitely/not/here").has_value());
}

} // namespace
} // namespace valkyn
