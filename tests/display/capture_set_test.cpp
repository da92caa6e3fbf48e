// Capture set: record layouts on disk, look-ups by record and position, time stamps, pieces for saving,
// the exclusive capture folder.
#include "display/capture_set.h"
#include "display/display_model.h"
#include "display/file_time.h"
#include "display/keyword_highlighter.h"

#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace valkyn {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. istreambuf_iterator keeps every byte, including whitespace.
// A file that cannot be opened gives an empty string.
std::string fileBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian decoding: the loop starts at the highest byte and shifts the result left each
// step, so byte at+7 ends on top. For example, bytes 88 77 66 55 44 33 22 11 give
// 0x1122334455667788.
std::uint64_t le64(const std::string& s, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint32_t le32(const std::string& s, std::size_t at)
{
    // Four zero bytes are appended so that le64 can read eight bytes even at the last four bytes
    // of the string. The mask keeps the low 32 bits.
    return static_cast<std::uint32_t>(le64(s + std::string(4, '\0'), at) & 0xFFFFFFFFu);
}

class CaptureSetTest : public ::testing::Test {
protected:
    test::TempDir dir{"valkyn-capture"};
    // The capture folder the sets are asked to create. Each test gets its own temporary parent.
    std::string folder = (dir / "EP_1BulkIN_1214090503007").string();

    // Stores a string as one packet. Time and extra default to 0 when a test does not care about
    // them.
    static void put(CaptureSet& set, std::string_view bytes, bool rx, std::uint64_t time = 0, std::uint32_t extra = 0)
    {
        set.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), time,
                   extra, rx);
    }
};

TEST_F(CaptureSetTest, RecordLayoutsOnDisk)
{
    // A buffer of one index record: every record but the newest is on disk.
    CaptureSet set("tmp", "tmpPointer", folder, {{24, 1000}});
    put(set, "abc", true, 0x1122334455667788ull, 7);
    put(set, "XY", false, 5, 0);
    // A zero-length packet still gets its own index record and arrival entry. Its offset repeats
    // the next one: 3, like "defgh".
    put(set, "", true, 6, 0);
    put(set, "defgh", true, 9, 0);
    std::vector<std::string> pieces;
    // true picks the received stream. It fits in one piece, tmp0, and its packets are concatenated
    // without separators: "abc" plus "" plus "defgh".
    set.getDataFiles(pieces, true);
    ASSERT_EQ(pieces, std::vector<std::string>{set.folder() + "tmp0"});
    EXPECT_EQ(fileBytes(pieces[0]), "abcdefgh");
    // The vector is refilled, so pieces[0] now names the sent data file.
    set.getDataFiles(pieces, false);
    EXPECT_EQ(fileBytes(pieces[0]), "XY");
    // Three more records push the earlier ones out of the one-record buffer, so the first three
    // received records are certainly in tmpPointer0.
    for (int i = 0; i < 3; ++i)
        put(set, "", true);
    const std::string index = fileBytes(set.folder() + "tmpPointer0");
    ASSERT_GE(index.size(), 48u);
    // The reads show received index records 24 bytes apart: the data offset at +0, the time at +8
    // and the extra value at +16.
    EXPECT_EQ(le64(index, 0), 0u);
    EXPECT_EQ(le64(index, 8), 0x1122334455667788ull);
    EXPECT_EQ(le32(index, 16), 7u);
    EXPECT_EQ(le64(index, 24), 3u) << "offsets 0, 3, 3";
    EXPECT_EQ(le64(index, 48), 3u);
    // The arrival order keeps one 8-byte entry per packet, in the order of arrival. The entry
    // holds the record number within its direction, with bit 63 set for received and clear for
    // sent.
    const std::string arrival = fileBytes(set.folder() + "realpos0");
    ASSERT_GE(arrival.size(), 32u);
    EXPECT_EQ(le64(arrival, 0), (1ull << 63) | 0) << "received record 0";
    EXPECT_EQ(le64(arrival, 8), 0u) << "sent record 0";
    EXPECT_EQ(le64(arrival, 16), (1ull << 63) | 1);
    EXPECT_EQ(le64(arrival, 24), (1ull << 63) | 2);
}

TEST_F(CaptureSetTest, LengthsAndArrivalOrder)
{
    CaptureSet set("tmp", "tmpPointer", folder);
    put(set, "AAA", true);
    put(set, "BB", false);
    put(set, "CCCCC", true);
    // recordCount(true) counts received packets only. recordCount(false) counts packets of both
    // directions.
    EXPECT_EQ(set.recordCount(true), 2u);
    EXPECT_EQ(set.recordCount(false), 3u);
    // recordPosition(i, false) takes the i-th packet in arrival order and gives its offset in its
    // own stream. Received offsets carry bit 63, so C is (1<<63)+3.
    EXPECT_EQ(set.recordPosition(1, false), 0u) << "B: sent stream offset 0";
    EXPECT_EQ(set.recordPosition(2, false), (1ull << 63) + 3) << "C: received, after A";
    // With rxOnly set, the index runs over received records only, and the offset carries no
    // direction bit. An index past the end gives 0.
    EXPECT_EQ(set.recordPosition(1, true), 3u);
    EXPECT_EQ(set.recordPosition(9, true), 0u);

    struct Case {
        std::uint64_t record;
        bool rxOnly;
        std::string bytes;
    } cases[] = {{0, true, "AAA"}, {1, true, "CCCCC"}, {0, false, "AAA"}, {1, false, "BB"}, {2, false, "CCCCC"}};
    for (const auto& c : cases) {
        std::uint8_t buf[16] = {};
        std::uint64_t time = 0, length = 0;
        ASSERT_TRUE(set.readRecord(c.record, time, buf, sizeof buf, length, c.rxOnly));
        EXPECT_EQ(length, c.bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), c.bytes);
    }
    // Past the end: false, outputs untouched.
    std::uint8_t buf[4] = {9, 9, 9, 9};
    std::uint64_t time = 42, length = 42;
    EXPECT_FALSE(set.readRecord(3, time, buf, 4, length, false));
    // Among received packets only indices 0 and 1 exist, so 2 is already past the end.
    EXPECT_FALSE(set.readRecord(2, time, buf, 4, length, true));
    EXPECT_EQ(time, 42u);
    EXPECT_EQ(length, 42u);
    EXPECT_EQ(buf[0], 9);
    std::uint32_t extra = 5;
    // recordTime behaves the same way past the end: it returns false and leaves extra unchanged.
    EXPECT_FALSE(set.recordTime(3, time, extra, false));
    EXPECT_EQ(extra, 5u);
}

TEST_F(CaptureSetTest, ReadPacketAndReadAt)
{
    CaptureSet set("tmp", "tmpPointer", folder);
    std::string big(1000, 'x');
    big[0] = 'S';
    put(set, big, true);
    put(set, "0123456789", true);
    put(set, "sent", false);
    std::uint8_t buf[256];
    std::uint64_t time = 0;
    std::uint32_t got = 0;
    // The 1000-byte packet is cut to the 256-byte buffer, and got reports the count copied, not
    // the packet length.
    ASSERT_TRUE(set.readPacket(0, time, buf, 256, got, true));
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(buf[0], 'S');
    ASSERT_TRUE(set.readPacket(1, time, buf, 256, got, true));
    EXPECT_EQ(got, 10u);
    // Received offset 998 leaves two 'x' bytes in the first packet. The read then continues into
    // the next packet, giving "xx0123".
    ASSERT_TRUE(set.readAt(buf, 998, 6, got, true)) << "runs over the packet border";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "xx0123");
    ASSERT_TRUE(set.readAt(buf, 1, 3, got, false)) << "bit 63 clear: sent stream";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ent");
    // Bit 63 selects the received stream. Offset 1005 is 5 bytes into "0123456789", so only 5 of
    // the 10 requested bytes exist, and got is 5.
    ASSERT_TRUE(set.readAt(buf, (1ull << 63) | 1005, 10, got, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "56789");
}

TEST_F(CaptureSetTest, LastLengthFollowsBufferedBytesAndResetStartsOver)
{
    CaptureSet set("tmp", "tmpPointer", folder);
    put(set, "abc", true);
    auto rec = set.locate(0, true);
    ASSERT_TRUE(rec);
    // The record is still in memory, not yet written out, and locate already reports its full
    // length.
    EXPECT_EQ(rec->length, 3u);
    put(set, "de", false);
    // reset empties both directions but keeps the folder. The next record starts again at offset 0
    // in the arrival order.
    set.reset();
    EXPECT_EQ(set.recordCount(false), 0u);
    EXPECT_EQ(set.recordCount(true), 0u);
    EXPECT_TRUE(fs::is_directory(set.folder()));
    put(set, "zz", true);
    rec = set.locate(0, false);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->offset, 0u);
    EXPECT_EQ(rec->length, 2u);
}

TEST_F(CaptureSetTest, DataFilesHoldEveryByteAcrossPieces)
{
    // With these small limits, 20 packets of 5 bytes (100 bytes in all) are spread over several
    // pieces.
    CaptureSet set("tmp", "tmpPointer", folder, {{16, 32}});
    std::string all;
    for (int i = 0; i < 20; ++i) {
        const std::string packet(5, static_cast<char>('a' + i));
        put(set, packet, true);
        all += packet;
    }
    std::vector<std::string> pieces;
    set.getDataFiles(pieces, true);
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    for (const auto& p : pieces)
        joined += fileBytes(p);
    // Joining the pieces in the order returned must give back every byte, with nothing lost or
    // doubled at piece borders.
    EXPECT_EQ(joined, all);
}

TEST_F(CaptureSetTest, FolderIsCreatedExclusively)
{
    CaptureSet first("tmp", "tmpPointer", folder);
    // The second set asking for the same folder gets a "_1" suffix instead of sharing the first
    // set's files. folder() always ends in '/'.
    CaptureSet second("tmp", "tmpPointer", folder);
    EXPECT_EQ(first.folder(), folder + "/");
    EXPECT_EQ(second.folder(), folder + "_1/");
    put(first, "one", true);
    put(second, "two", true);
    std::uint8_t buf[8];
    std::uint32_t got = 0;
    // Each set reads back only its own bytes, even though both use the same file names.
    ASSERT_TRUE(first.readAt(buf, 0, 3, got, true));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "one");
}

TEST_F(CaptureSetTest, UncreatableFolderFallsBackToAUniqueFolderUnderTemp)
{
    const fs::path cwd = fs::current_path();
    // The fallback folder is ./temp, relative to the working directory. The test moves into its
    // own temporary folder and moves back at the end.
    fs::current_path(dir.path());
    {
        CaptureSet a("tmp", "tmpPointer", "/nonexistent-parent/x/cap");
        CaptureSet b("tmp", "tmpPointer", "/nonexistent-parent/y/cap");
        // Only the last path component is kept. Two requests ending in "cap" get cap and cap_1.
        EXPECT_EQ(a.folder(), "./temp/cap/");
        EXPECT_EQ(b.folder(), "./temp/cap_1/");
    }
    // Destroying a set removes its fallback folder as well.
    EXPECT_FALSE(fs::exists(dir / "temp" / "cap"));
    fs::current_path(cwd);
}

TEST_F(CaptureSetTest, DestructionDeletesFilesAndFolder)
{
    std::string used;
    {
        CaptureSet set("tmp", "tmpPointer", folder, {{8, 16}});
        // Ten 7-byte packets are split between the two directions. That is enough to open a second
        // piece, tmp1, under these small limits.
        for (int i = 0; i < 10; ++i)
            put(set, "0123456", i % 2 == 0);
        used = set.folder();
        EXPECT_TRUE(fs::exists(used + "tmp1"));
    }
    // The destructor removes the pieces and the folder itself.
    EXPECT_FALSE(fs::exists(used));
}

TEST(CaptureTimestamp, FlagCombinations)
{
    const std::uint64_t t = fileTimeFromFields({2024, 5, 1, 13, 45, 9, 123});
    struct Case {
        bool date, time, ms, com;
        const char* text;
    } cases[] = {
        {false, false, false, false, ""},
        {true, false, false, false, "2024-05-01"},
        {false, true, false, false, "13:45:09"},
        {false, false, true, false, ".123"},
        {false, false, false, true, "COM3"},
        {true, true, false, false, "2024-05-01 13:45:09"},
        {true, false, true, false, "2024-05-01.123"},
        {true, false, false, true, "2024-05-01 COM3"},
        {false, true, true, false, "13:45:09.123"},
        {false, true, false, true, "13:45:09 COM3"},
        {false, false, true, true, ".123 COM3"},
        {true, true, true, false, "2024-05-01 13:45:09.123"},
        {true, true, false, true, "2024-05-01 13:45:09 COM3"},
        {true, false, true, true, "2024-05-01.123 COM3"},
        {false, true, true, true, "13:45:09.123 COM3"},
        {true, true, true, true, "2024-05-01 13:45:09.123 COM3"},
    };
    for (const auto& c : cases) {
        TimeStampFlags f;
        f.HaveDate = c.date;
        f.HaveTime = c.time;
        f.HaveMS = c.ms;
        f.HaveCOM = c.com;
        EXPECT_EQ(CaptureSet::formatTimestamp(t, f, 3), c.text) << c.date << c.time << c.ms << c.com;
    }
}

TEST(CaptureTimestamp, NowIsTheLocalClockAsFileTime)
{
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    // now() follows the fixed clock. The test shows this through the exact fields it formats back
    // to. The 0 passed as the port is unused because HaveCOM is false.
    const std::uint64_t now = CaptureSet::now();
    TimeStampFlags all{true, true, true, false};
    EXPECT_EQ(CaptureSet::formatTimestamp(now, all, 0), "2026-12-14 09:05:03.007");
    // 1601-01-01 is FILETIME 0; 1970-01-01 is 116444736000000000.
    EXPECT_EQ(fileTimeFromFields({1970, 1, 1, 0, 0, 0, 0}), 116444736000000000ull);
    // 29 February 2000 exists (2000 is a leap year), and the date and the 999 ms must survive the
    // round trip through fields.
    const auto f = fileTimeFields(fileTimeFromFields({2000, 2, 29, 23, 59, 59, 999}));
    EXPECT_EQ(f.year, 2000);
    EXPECT_EQ(f.month, 2);
    EXPECT_EQ(f.day, 29);
    EXPECT_EQ(f.milliseconds, 999);
}

TEST(CaptureTimestamp, SystemTimeBecomesLocalWallClock)
{
    // The local FILETIME of a system time shows the local wall-clock reading that localtime gives.
    const auto now = std::chrono::system_clock::now();
    // Truncating to whole seconds with to_time_t and from_time_t gives both sides the same
    // instant. tm_year counts from 1900 and tm_mon from 0.
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    const auto f = fileTimeFields(toLocalFileTime(std::chrono::system_clock::from_time_t(secs)));
    EXPECT_EQ(f.year, local.tm_year + 1900);
    EXPECT_EQ(f.month, local.tm_mon + 1);
    EXPECT_EQ(f.day, local.tm_mday);
    EXPECT_EQ(f.hour, local.tm_hour);
    EXPECT_EQ(f.minute, local.tm_min);
    EXPECT_EQ(f.second, local.tm_sec);
}

TEST(CaptureSetDiskFull, FailedWritesKeepIndexAndArrivalInStep)
{
    test::TempDir dir("valkyn-capture-full");
    // Index buffers hold one record, so every index append after the first goes to disk.
    CaptureSet set("tmp", "tmpPointer", (dir / "cap").string(), {{24, 1 << 20}});
    bool full = false;
    // Replaces the set's positional write. While full is set, every write fails with ENOSPC, as on
    // a full disk.
    set.setPositionalWrite([&](int fd, const void* data, std::size_t length, off_t offset) -> ssize_t {
        if (full) {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, length, offset);
    });
    auto put = [&](std::string_view bytes, bool rx) {
        set.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), 0, 0,
                   rx);
    };
    put("first", true);
    put("tx", false);
    full = true;
    put("lost", true); // its index record cannot go to disk: the packet is dropped whole
    full = false;
    put("third", true);
    // "lost" leaves no record in either count. The counts are two received packets ("first",
    // "third") and three in all.
    EXPECT_EQ(set.recordCount(true), 2u);
    EXPECT_EQ(set.recordCount(false), 3u);
    std::uint8_t buf[16];
    std::uint64_t time = 0, length = 0;
    // "third" is packet 2 in arrival order and received record 1, so both look-ups land on it
    // rather than on a gap left by "lost".
    ASSERT_TRUE(set.readRecord(2, time, buf, sizeof buf, length, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "third");
    ASSERT_TRUE(set.readRecord(1, time, buf, sizeof buf, length, true));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "third");
}

TEST(CaptureLimits, DefaultsAreThoseOfTheCaptureFiles)
{
    const mFileLimits limits;
    // 1048576 is 2^20, so a 1 MiB buffer. The piece limit is 1000 MiB and the cache 5 MiB.
    EXPECT_EQ(limits.bufferCapacity, 1048576u);
    EXPECT_EQ(limits.pieceLimit, 1048576000u);
    EXPECT_EQ(mFile::kDefaultCacheSize, 5242880u);
}

TEST(CaptureSetDiskFull, PacketMissingFromTheArrivalOrderIsNotCountedInIt)
{
    // The arrival order's buffer fails to reach the disk while the other files still take their
    // bytes: that packet is in its direction's index but not in the arrival order. The count of
    // all packets must then name only records that a look-up finds, or every later packet would
    // fall outside the log view's window.
    test::TempDir dir("valkyn-capture-arrival");
    CaptureSet set("tmp", "tmpPointer", (dir / "cap").string(), {{24, 1 << 20}});
    bool arrivalFull = false;
    // Only writes whose descriptor leads to realpos0 fail, found through /proc/self/fd. Writes to
    // every other file go through.
    set.setPositionalWrite([&](int fd, const void* data, std::size_t length, off_t offset) -> ssize_t {
        std::error_code ec;
        const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (arrivalFull && !ec && target.filename() == "realpos0") {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, length, offset);
    });
    KeywordHighlighter highlighter;
    DisplayModel model(set, highlighter);
    auto put = [&](std::string_view bytes, bool rx) {
        set.append(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), 0, 0,
                   rx);
        // Each packet is laid out right after it is stored, as the display control does.
        model.addRecord(1000, true);
    };
    put("p0", true);
    put("p1", false);
    put("p2", true);
    arrivalFull = true;
    put("p3", true); // the arrival buffer (three records) must go to disk first, and cannot
    arrivalFull = false;
    put("p4", false);

    // The received count is 3 (p0, p2, p3), but p3 has no arrival entry, so the count of all
    // packets is 4: p0, p1, p2 and p4.
    EXPECT_EQ(set.recordCount(true), 3u) << "p3 is in the received index";
    ASSERT_EQ(set.recordCount(false), 4u);
    std::uint8_t buf[8];
    std::uint64_t time = 0, length = 0;
    // Arrival index 3 is p4. The gap left by p3 does not move later packets.
    ASSERT_TRUE(set.readRecord(3, time, buf, sizeof buf, length, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "p4");
    // The model's window and lines match the four packets that a look-up can find, and the last
    // line is p4.
    EXPECT_EQ(model.windowRecordCount(), 4u) << "the next packet still joins the window";
    ASSERT_EQ(model.lineCount(true), 4u);
    const auto last = model.getLine(3, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->data()), last->size()), "p4");
}

} // namespace
} // namespace valkyn
