// The append file on a disk that fills up (FillingDisk).
#include "engine/append_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sys/stat.h>
#include <thread>

#include "engine/seam.h"
#include "platform/sys/last_error.h"
#include "tests/engine/engine_test_fixture.h"

namespace valkyn {

// "1048 B at 0x13e8" in a failure's text.
void PrintTo(const AppendFile::Hole& hole, std::ostream* out)
{
    *out << hole.bytes << " B at 0x" << std::hex << hole.offset << std::dec;
}

namespace {

using namespace enginetest;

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
        EXPECT_EQ(file.takeLoss().holes, (std::vector<AppendFile::Hole>{{c.lostBytes, c.lostAt}}));
        auto expected = slice(data, 0, c.roomComes ? 5096 : 1000);
        if (c.roomComes) {
            const auto after = slice(data, 10240, 11264);
            expected.insert(expected.end(), after.begin(), after.end());
        }
        EXPECT_EQ(readFile(dir / "save.bin"), expected);
    }
}

// A disk that gains a little room and fills again: two holes, each told with its own offset and
// bytes once it is complete, and the file holds what came between them.
TEST(AppendFile, TwoHolesAreToldApart)
{
    using Hole = AppendFile::Hole;
    struct Case {
        const char* name;
        bool roomComes; // else the file is closed while the disk is still full
        std::vector<Hole> lastHoles;
        std::vector<std::pair<std::size_t, std::size_t>> saved; // the stream's ranges the file holds
    };
    // Stream offsets: [5096, 6144) and [7144, 8192) are dropped; the first hole lies at file offset
    // 5096, the second at 6096, behind the 1000 bytes that the little room took between them.
    const Case cases[] = {
        {"room comes", true, {{24, 6096}}, {{0, 5096}, {6144, 7144}, {7168, 9216}}},
        // Closed while full: the second hole lies among the bytes still kept, and all of them are
        // missing where the file ends.
        {"closed while full", false, {{96 + 24 + 1024, 6000}}, {{0, 5096}, {6144, 7048}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FillingDisk disk;
        const auto data = pattern(16 * 1024);
        AppendFile file(1024, 4096);
        ASSERT_TRUE(file.open(wide(dir / "save.bin")));
        std::size_t sent = 0;
        const auto append = [&] {
            file.append(data.data() + sent, 1024);
            sent += 1024;
            return file.takeLoss().holes;
        };
        disk.fullAt(1000);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(append(), std::vector<Hole>{}); // the backlog fills, then the first hole opens
        disk.fullAt(2000);
        EXPECT_EQ(append(), std::vector<Hole>{}); // 1000 bytes go behind the first hole, 24 are dropped
        disk.fullAt(6000);
        // The file holds bytes behind the first hole: it is complete, the second is not yet.
        EXPECT_EQ(append(), (std::vector<Hole>{{1048, 5096}}));
        if (c.roomComes) {
            disk.room();
            EXPECT_EQ(append(), c.lastHoles);
        }
        file.close();
        if (!c.roomComes) {
            EXPECT_EQ(file.takeLoss().holes, c.lastHoles);
        }
        std::vector<std::uint8_t> expected;
        for (const auto& [from, to] : c.saved) {
            const auto part = slice(data, from, to);
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_EQ(readFile(dir / "save.bin"), expected);
    }
}

TEST(AppendFile, LossTextTellsEachHoleUpToFourAndCountsTheRest)
{
    using Hole = AppendFile::Hole;
    const std::vector<Hole> one = {{5144, 0x13e8}};
    const std::vector<Hole> two = {{548, 0x15dc}, {600, 0x1bb8}};
    const std::vector<Hole> six = {{1, 0x10}, {2, 0x20}, {3, 0x30}, {4, 0x40}, {5, 0x50}, {6, 0x60}};
    struct Case {
        const std::vector<Hole>* holes;
        bool chinese;
        const char* text;
    };
    const Case cases[] = {
        {&one, true, "保存文件写入失败，5144 字节未能保存，缺失于文件偏移 0x13e8 处"},
        {&one, false, "Error saving file: 5144 bytes could not be saved, missing at file offset 0x13e8"},
        {&two, true,
         "保存文件写入失败，1148 字节未能保存，缺失于文件偏移 0x15dc 处（548 字节）、0x1bb8 处（600 字节）"},
        {&two, false,
         "Error saving file: 1148 bytes could not be saved, missing at file offsets 0x15dc (548 bytes), 0x1bb8 "
         "(600 bytes)"},
        {&six, true,
         "保存文件写入失败，21 字节未能保存，缺失于文件偏移 0x10 处（1 字节）、0x20 处（2 字节）、0x30 处（3 "
         "字节）、0x40 处（4 字节），另有 2 处"},
        {&six, false,
         "Error saving file: 21 bytes could not be saved, missing at file offsets 0x10 (1 bytes), 0x20 (2 bytes), "
         "0x30 (3 bytes), 0x40 (4 bytes) and 2 more"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wideToUtf8(saveLossText({*c.holes}, c.chinese)), c.text);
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
    EXPECT_EQ(file.takeLoss().holes, (std::vector<AppendFile::Hole>{{3000, 3}}));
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
