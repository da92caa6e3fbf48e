// The append file on a disk that fills up: the file-size limit of the process makes writes stop
// part-way (EFBIG), as a full disk does (ENOSPC), and raising it again is the disk getting room.
#include "engine/append_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "engine/seam.h"
#include "platform/sys/last_error.h"
#include "tests/engine/engine_test_fixture.h"

namespace valkyn {
namespace {

using namespace enginetest;

class FillingDisk {
public:
    FillingDisk()
    {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
    }
    ~FillingDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // No file may grow beyond bytes from now on.
    void fullAt(rlim_t bytes)
    {
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    void room() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to)
{
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(AppendFile, BatchFailingPartWayIsKeptAndWrittenWhenRoomComes)
{
    TempDir dir;
    FillingDisk disk;
    const auto data = pattern(64 * 1024);
    AppendFile file(1024, 64 * 1024);
    ASSERT_TRUE(file.open(wide(dir / "save.bin")));
    disk.fullAt(1500); // the second batch fails part-way
    EXPECT_TRUE(file.append(data.data(), 1024));
    EXPECT_FALSE(file.append(data.data() + 1024, 1024)); // the failure is told once...
    EXPECT_TRUE(file.append(data.data() + 2048, 1024));  // ...while the bytes wait
    EXPECT_EQ(readFile(dir / "save.bin").size(), 1500u);
    disk.room();
    EXPECT_TRUE(file.append(data.data() + 3072, 1024));
    file.close();
    EXPECT_FALSE(file.takeLoss());
    EXPECT_EQ(readFile(dir / "save.bin"), slice(data, 0, 4096)); // no gap
}

TEST(AppendFile, BytesBeyondTheBacklogAreDroppedAndTheGapIsTold)
{
    struct Case {
        const char* name;
        bool roomComes; // else the file is closed while the disk is still full
        std::uint64_t lostBytes;
        std::uint64_t lostAt;
    };
    // 1000 bytes fit; the backlog keeps 4096 more; of 10 batches of 1024, 5096 bytes are kept.
    const Case cases[] = {
        {"room comes", true, 10240 - 5096, 5096},
        {"closed while full", false, 10240 - 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FillingDisk disk;
        const auto data = pattern(20 * 1024);
        AppendFile file(1024, 4096);
        ASSERT_TRUE(file.open(wide(dir / "save.bin")));
        disk.fullAt(1000);
        for (std::size_t i = 0; i < 10; ++i) {
            file.append(data.data() + i * 1024, 1024);
            EXPECT_FALSE(file.takeLoss()); // the gap is not complete yet
        }
        if (c.roomComes) {
            disk.room();
            file.append(data.data() + 10240, 1024);
        }
        file.close();
        const AppendFile::Loss loss = file.takeLoss();
        EXPECT_EQ(loss.bytes, c.lostBytes);
        EXPECT_EQ(loss.offset, c.lostAt);
        auto expected = slice(data, 0, c.roomComes ? 5096 : 1000);
        if (c.roomComes) {
            const auto after = slice(data, 10240, 11264);
            expected.insert(expected.end(), after.begin(), after.end());
        }
        EXPECT_EQ(readFile(dir / "save.bin"), expected);
    }
    EXPECT_EQ(wideToUtf8(saveLossText({5144, 0x13e8}, true)),
              "保存文件写入失败，5144 字节未能保存，缺失于文件偏移 0x13e8 处");
}

TEST(AppendFile, AppendsBehindWhatTheFileHolds)
{
    TempDir dir;
    writeFile(dir / "save.bin", {1, 2, 3});
    FillingDisk disk;
    AppendFile file(1024, 1024);
    ASSERT_TRUE(file.open(wide(dir / "save.bin")));
    disk.fullAt(3);
    const auto data = pattern(3000);
    file.append(data.data(), 3000);
    file.close();
    EXPECT_EQ(file.takeLoss().offset, 3u);
}

// Two runs opening one file at the same moment: each has the file open and found free, and neither
// goes on before the other has come as far. Only one of them may write it; the other is refused as
// the file is being written.
TEST(AppendFile, OfTwoRunsOpeningOneFileAtOnceOnlyOneWritesIt)
{
    TempDir dir;
    const auto path = dir / "save.bin";
    writeFile(path, {1, 2, 3});
    std::mutex mutex;
    std::condition_variable bothArrived;
    int arrived = 0; // how many of the opens came as far as the listing
    Seam<>::Scoped hook(AppendFile::beforeListing(), [&] {
        std::unique_lock lock(mutex);
        if (++arrived == 2)
            bothArrived.notify_all();
        // Bounded, so that an open that never comes this far fails the case instead of holding it.
        bothArrived.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= 2; });
    });
    AppendFile first(16);
    AppendFile second(16);
    bool opened[2] = {};
    int errors[2] = {};
    std::thread a([&] {
        opened[0] = first.open(wide(path));
        errors[0] = sys::lastError();
    });
    std::thread b([&] {
        opened[1] = second.open(wide(path));
        errors[1] = sys::lastError();
    });
    a.join();
    b.join();
    EXPECT_EQ(arrived, 2);
    ASSERT_EQ(opened[0] + opened[1], 1) << "both runs opened the file";
    EXPECT_EQ(errors[opened[0] ? 1 : 0], EBUSY);
    AppendFile& writer = opened[0] ? first : second;
    AppendFile& refused = opened[0] ? second : first;
    EXPECT_FALSE(refused.isOpen());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(AppendFile::isBeingWritten(st.st_dev, st.st_ino));
    writer.close();
    EXPECT_FALSE(AppendFile::isBeingWritten(st.st_dev, st.st_ino));
}

} // namespace
} // namespace valkyn
