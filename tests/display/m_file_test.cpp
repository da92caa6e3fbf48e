// Capture piece files: buffer and piece borders, reads across them, short writes, clearing.
#include "display/m_file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numeric>
#include <thread>
#include <vector>

namespace valkyn {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t seed = 0)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i + seed) * 131 + ((i + seed) >> 8));
    return v;
}

class MFileTest : public ::testing::Test {
protected:
    test::TempDir dir{"valkyn-mfile"};
    std::string folder() const { return (dir / "cap").string() + "/"; }
};

TEST_F(MFileTest, PieceNamesAndBufferFillExactly)
{
    // Limits are {buffer, piece limit}: a 16-byte buffer and a 1000-byte piece limit, so every
    // byte here stays in piece 0 and only the buffer boundary matters.
    mFile f("tmp", folder(), {16, 1000});
    f.getReadHandle(64);
    std::uint32_t written = 0;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(f.write("a", 1, written));
    // size() counts buffered bytes too: all 16 are still in memory, yet the size is already 16.
    EXPECT_EQ(f.size(), 16u);
    EXPECT_EQ(fs::file_size(folder() + "tmp0"), 0u) << "a full buffer waits until the next append";
    ASSERT_TRUE(f.write("b", 1, written));
    // The 17th byte forces the full buffer out, so tmp0 now holds exactly the first 16 bytes and
    // the new byte is buffered.
    EXPECT_EQ(fs::file_size(folder() + "tmp0"), 16u);
    EXPECT_EQ(f.size(), 17u);
}

TEST_F(MFileTest, RecordsNeverStraddleBufferOrPieces)
{
    // Buffer 10, piece limit 30: a piece takes a buffer while bytes + 10 <= 30.
    mFile f("tmp", folder(), {10, 30});
    const unsigned long r = f.getReadHandle(64);
    std::vector<std::uint8_t> all;
    std::uint32_t written = 0;
    for (int i = 0; i < 12; ++i) {
        const auto rec = pattern(7, static_cast<std::size_t>(i) * 7);
        ASSERT_TRUE(f.write(rec.data(), 7, written));
        all.insert(all.end(), rec.begin(), rec.end());
    }
    // pieces() describes each piece file by stream range [start, end), byte count and path. The
    // loop below checks that they tile the stream from 0 with no gap or overlap.
    const auto pieces = f.pieces();
    // 12 records of 7 bytes make 84 bytes. At most 10 of them can sit in the buffer, so more than
    // 30 are on disk and need at least two pieces.
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].start, 0u);
    for (std::size_t i = 1; i < pieces.size(); ++i)
        EXPECT_EQ(pieces[i].start, pieces[i - 1].end) << "piece " << i;
    for (const auto& p : pieces) {
        EXPECT_EQ(p.end - p.start, p.bytes);
        EXPECT_EQ(p.bytes % 7, 0u) << "a record never straddles a piece border";
        EXPECT_EQ(fs::file_size(p.fileName), p.bytes);
    }
    // Pieces are named folder + base name + index, counting from 0.
    EXPECT_EQ(pieces[0].fileName, folder() + "tmp0");
    EXPECT_EQ(pieces[1].fileName, folder() + "tmp1");
    // Every range reads back, whether it lies in one piece, across pieces, or runs into the buffer.
    for (std::uint64_t off = 0; off < all.size(); off += 3) {
        for (std::uint32_t len : {1u, 5u, 17u, 40u}) {
            std::vector<std::uint8_t> out(len, 0xEE);
            std::uint32_t got = 0;
            ASSERT_TRUE(f.read(r, out.data(), off, len, got)) << off << "+" << len;
            const auto expect = std::min<std::uint64_t>(len, all.size() - off);
            ASSERT_EQ(got, expect);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, all.begin() + static_cast<long>(off)))
                << off << "+" << len;
        }
    }
}

TEST_F(MFileTest, SplitAtTheLimitExactly)
{
    // Piece 0 holding exactly limit - buffer still takes the next buffer; beyond that a new piece.
    mFile f("tmp", folder(), {10, 30});
    std::uint32_t written = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(f.write(pattern(10).data(), 10, written)); // buffers 1 and 2 go to piece 0 at writes 2, 3
    ASSERT_TRUE(f.write(pattern(10).data(), 10, written));     // third buffer: 20 + 10 = 30, not above
    auto pieces = f.pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes, 30u);
    ASSERT_TRUE(f.write(pattern(10).data(), 10, written)); // 30 + 10 > 30: piece 1
    pieces = f.pieces();
    ASSERT_EQ(pieces.size(), 2u);
    // Piece 1 starts where piece 0 ends and holds only the buffer that the fifth write pushed out.
    EXPECT_EQ(pieces[1].start, 30u);
    EXPECT_EQ(pieces[1].bytes, 10u);
}

TEST_F(MFileTest, ReadEdges)
{
    mFile f("tmp", folder(), {8, 1000});
    const unsigned long r = f.getReadHandle(32);
    // got starts at 99 so the next check shows that a failed read still resets it to 0.
    std::uint32_t written = 0, got = 99;
    std::uint8_t out[16] = {};
    // Nothing has been written yet, so any read fails.
    EXPECT_FALSE(f.read(r, out, 0, 1, got));
    EXPECT_EQ(got, 0u);
    const auto data = pattern(12);
    ASSERT_TRUE(f.write(data.data(), 6, written));
    ASSERT_TRUE(f.write(data.data() + 6, 6, written)); // first 6 on disk, next 6 buffered
    EXPECT_FALSE(f.read(r, out, 12, 1, got)) << "offset == size";
    EXPECT_EQ(got, 0u);
    // Offset 9 with length 10 against 12 bytes returns only bytes 9..11, so got = 3.
    ASSERT_TRUE(f.read(r, out, 9, 10, got)) << "starts in the buffer, runs past the end";
    EXPECT_EQ(got, 3u);
    // Bytes 4..9 span the border: 4 and 5 come from tmp0, 6..9 from the buffer.
    ASSERT_TRUE(f.read(r, out, 4, 6, got)) << "starts on disk, ends in the buffer";
    EXPECT_EQ(got, 6u);
    EXPECT_TRUE(std::equal(out, out + 6, data.begin() + 4));
    EXPECT_FALSE(f.read(7, out, 0, 1, got)) << "unknown reader";
}

TEST_F(MFileTest, LongRecordsStayWholeAndReadable)
{
    // The 100-byte record exceeds both the 16-byte buffer and the 64-byte piece limit.
    mFile f("tmp", folder(), {16, 64});
    const unsigned long r = f.getReadHandle(32); // a cache smaller than the record
    std::uint32_t written = 0;
    const auto small = pattern(5, 1), big = pattern(100, 2), tail = pattern(3, 3);
    ASSERT_TRUE(f.write(small.data(), 5, written));
    ASSERT_TRUE(f.write(big.data(), 100, written));
    // written reports the length of the last accepted write, here the whole 100-byte record.
    EXPECT_EQ(written, 100u);
    ASSERT_TRUE(f.write(tail.data(), 3, written));
    // 5 + 100 + 3 = 108.
    EXPECT_EQ(f.size(), 108u);
    std::vector<std::uint8_t> out(100);
    std::uint32_t got = 0;
    // The record is read in one call even though the reader's cache is only 32 bytes.
    ASSERT_TRUE(f.read(r, out.data(), 5, 100, got));
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(out, big);
    for (const auto& p : f.pieces())
        EXPECT_EQ(p.end - p.start, p.bytes);
}

TEST_F(MFileTest, ShortWriteIsRetriedInPlace)
{
    // A disk that takes half a write and then fails must not leave those bytes in front of the retry.
    mFile f("tmp", folder(), {8, 1000});
    const unsigned long r = f.getReadHandle(32);
    // Exactly one write attempt misbehaves; every later one goes straight to pwrite.
    std::atomic<int> failures{1};
    // setPositionalWrite replaces the positional write that mFile uses to put buffers on disk. It
    // lets the test write half the bytes and then report ENOSPC.
    f.setPositionalWrite([&](int fd, const void* data, std::size_t length, off_t offset) -> ssize_t {
        if (failures > 0) {
            --failures;
            const ssize_t half = ::pwrite(fd, data, length / 2, offset);
            (void)half;
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, length, offset);
    });
    std::uint32_t written = 0;
    const auto data = pattern(24);
    ASSERT_TRUE(f.write(data.data(), 8, written));
    // Taking 8 more bytes needs the full buffer on disk, and that write fails.
    EXPECT_FALSE(f.write(data.data() + 8, 8, written)) << "the buffer could not go to disk";
    EXPECT_EQ(written, 0u);
    // The rejected bytes are not counted: the size stays at the 8 buffered ones.
    EXPECT_EQ(f.size(), 8u);
    // The same bytes are offered again and now succeed. The retried buffer goes to offset 0 over
    // the half-written bytes, which the 24-byte file size below confirms.
    ASSERT_TRUE(f.write(data.data() + 8, 8, written));
    ASSERT_TRUE(f.write(data.data() + 16, 8, written));
    // flush puts the last buffered 8 bytes on disk, so tmp0 holds all 24.
    ASSERT_TRUE(f.flush());
    EXPECT_EQ(fs::file_size(folder() + "tmp0"), 24u);
    std::vector<std::uint8_t> out(24);
    std::uint32_t got = 0;
    // Dropping reader caches makes the read below come from the files themselves.
    f.discardCaches();
    ASSERT_TRUE(f.read(r, out.data(), 0, 24, got));
    EXPECT_EQ(out, data);
}

TEST_F(MFileTest, ClearKeepsTheFolderAndStartsPieceZeroAgain)
{
    {
        // A 4-byte buffer and an 8-byte piece limit: six 4-byte writes spill more than 8 bytes, so
        // piece files beyond tmp0 appear.
        mFile f("tmp", folder(), {4, 8});
        const unsigned long r = f.getReadHandle(16);
        std::uint32_t written = 0;
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(f.write("abcd", 4, written));
        ASSERT_TRUE(fs::exists(folder() + "tmp1"));
        // clear drops all data and piece files, but the folder and reader handles survive.
        f.clear();
        EXPECT_EQ(f.size(), 0u);
        EXPECT_TRUE(fs::is_directory(folder())) << "only destruction removes the folder";
        EXPECT_FALSE(fs::exists(folder() + "tmp1"));
        ASSERT_TRUE(f.write("wxyz", 4, written));
        ASSERT_TRUE(f.write("1234", 4, written)); // spills "wxyz" into the new piece 0
        // Only "wxyz" was pushed to disk; "1234" is still in the buffer.
        EXPECT_EQ(fs::file_size(folder() + "tmp0"), 4u);
        std::uint8_t out[8] = {};
        std::uint32_t got = 0;
        // The read joins 4 bytes from the new tmp0 with 4 from the buffer.
        ASSERT_TRUE(f.read(r, out, 0, 8, got)) << "reader ids stay valid";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "wxyz1234");
    }
    // Leaving the scope destroys f.
    EXPECT_FALSE(fs::exists(folder())) << "destruction deletes the pieces and the empty folder";
}

TEST_F(MFileTest, PieceThatCouldNotBeCreatedIsCreatedByALaterWrite)
{
    // The folder vanishes (a cleaner, a full disk) just when piece 0 is started anew: writes fail
    // while it is missing and go on once it is back, instead of failing for ever.
    mFile f("tmp", folder(), {4, 1000});
    const unsigned long r = f.getReadHandle(16);
    std::uint32_t written = 0;
    ASSERT_TRUE(f.write("abcd", 4, written));
    ASSERT_TRUE(f.flush());
    // Pieces and folder vanish after the first flush, so clear finds nowhere to create the new
    // piece 0.
    fs::remove_all(folder());
    f.clear(); // piece 0 cannot be created now
    // "wxyz" fits the empty 4-byte buffer and needs no disk.
    ASSERT_TRUE(f.write("wxyz", 4, written));
    EXPECT_FALSE(f.write("1234", 4, written)) << "the buffer cannot go to disk";
    EXPECT_FALSE(f.flush());
    fs::create_directories(folder());
    // With the folder back, the same bytes are accepted: piece 0 is created by this write rather
    // than staying broken.
    ASSERT_TRUE(f.write("1234", 4, written));
    ASSERT_TRUE(f.flush());
    // flush also wrote "1234", so tmp0 holds both 4-byte buffers.
    EXPECT_EQ(fs::file_size(folder() + "tmp0"), 8u);
    std::uint8_t out[8] = {};
    std::uint32_t got = 0;
    ASSERT_TRUE(f.read(r, out, 0, 8, got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), "wxyz1234");
}

TEST_F(MFileTest, ListPiecesFlushesFirst)
{
    mFile f("txdata", folder(), {8, 16});
    std::uint32_t written = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(f.write("abcde", 5, written));
    // names starts with a stray entry. The check that names[i] matches index i shows listPieces
    // replaces the vector's contents rather than appending.
    std::vector<std::string> names{"stale"};
    f.listPieces(names);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], folder() + "txdata" + std::to_string(i));
        total += fs::file_size(names[i]);
    }
    // The sizes on disk add up to all 25 bytes, so nothing was left in the buffer when the list
    // was made.
    EXPECT_EQ(total, 25u);
}

TEST_F(MFileTest, RecordFileReadsZeroPastTheEnd)
{
    struct Rec {
        std::uint64_t a = 0;
        std::uint32_t b = 0;
        std::uint32_t c = 0;
    };
    // mFilet<Rec> stores fixed-size Rec values; indices count records, not bytes.
    mFilet<Rec> f("tmpPointer", folder(), {32, 1000});
    const unsigned long r = f.getReadHandle(64);
    for (std::uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(f.append({i * 10ull, i, 7}));
    EXPECT_EQ(f.count(), 5u);
    // Record 3 was appended as {30, 3, 7}.
    EXPECT_EQ(f.readRecord(r, 3).a, 30u);
    // Index 5 is one past the last record, and a value-initialised Rec comes back.
    const Rec past = f.readRecord(r, 5);
    EXPECT_EQ(past.a, 0u);
    EXPECT_EQ(past.c, 0u);
}

TEST_F(MFileTest, ReadsRunWhileAppendsSplitPieces)
{
    mFile f("tmp", folder(), {64, 256});
    const unsigned long r = f.getReadHandle(1024);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        std::uint8_t out[48];
        while (!done) {
            // Appends only grow the stream, so a range within a size read earlier stays valid
            // while the writer goes on.
            const std::uint64_t size = f.size();
            if (size < 48)
                continue;
            // The offset lies in [0, size - 48], so all 48 bytes exist. Example: size 100 gives
            // 791900 % 53 = 27, reading 27..74.
            const std::uint64_t off = (size * 7919) % (size - 47);
            std::uint32_t got = 0;
            if (!f.read(r, out, off, 48, got) || got != 48) {
                ++mismatches;
                continue;
            }
            for (std::uint32_t i = 0; i < got; ++i)
                if (out[i] != static_cast<std::uint8_t>((off + i) % 251))
                    ++mismatches;
        }
    });
    // listPieces runs continuously, so flushes race the reads and appends.
    std::thread lister([&] {
        std::vector<std::string> names;
        while (!done)
            f.listPieces(names);
    });
    std::uint64_t at = 0;
    std::uint32_t written = 0;
    for (int i = 0; i < 4000; ++i) {
        std::uint8_t rec[13];
        for (auto& b : rec)
            b = static_cast<std::uint8_t>(at++ % 251);
        ASSERT_TRUE(f.write(rec, sizeof rec, written));
    }
    done = true;
    reader.join();
    lister.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 4000 * 13 = 52000 bytes against 256-byte pieces makes many splits.
    EXPECT_GT(f.pieces().size(), 10u);
}

TEST_F(MFileTest, SeveralReadersWhileLongAndShortRecordsSplitPieces)
{
    // One thread per reader id, ranges of any length at any offset, while appends of short records
    // and of records longer than the buffer start new pieces and another thread flushes.
    mFile f("tmp", folder(), {64, 300});
    unsigned long ids[3];
    for (auto& id : ids)
        id = f.getReadHandle(256);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::vector<std::uint8_t> out(400);
            // Seeding with t + 1 gives each thread its own sequence of ranges.
            std::uint64_t k = static_cast<std::uint64_t>(t) + 1;
            while (!done) {
                const std::uint64_t size = f.size();
                if (size == 0)
                    continue;
                // A 64-bit linear congruential step. Its high bits pick an offset below size and a
                // length from 1 to 399, so ranges can run past the end.
                k = k * 6364136223846793005ull + 1442695040888963407ull;
                const std::uint64_t off = (k >> 20) % size;
                const auto len = static_cast<std::uint32_t>((k >> 40) % 399 + 1);
                std::uint32_t got = 0;
                // size was read before the call and can only have grown, so at least min(len, size
                // - off) bytes must come back.
                if (!f.read(ids[t], out.data(), off, len, got) || got < std::min<std::uint64_t>(len, size - off)) {
                    ++mismatches;
                    continue;
                }
                for (std::uint32_t i = 0; i < got; ++i)
                    if (out[i] != static_cast<std::uint8_t>((off + i) % 251)) {
                        ++mismatches;
                        break;
                    }
                std::this_thread::yield(); // reads that always overlap would keep the writer waiting
            }
        });
    }
    // The flusher pushes buffers to disk at arbitrary moments between appends.
    std::thread flusher([&] {
        while (!done)
            f.flush();
    });
    std::uint64_t at = 0;
    std::uint32_t written = 0;
    bool stored = true;
    // The loop stops at the first rejected write, so stored records whether every append
    // succeeded.
    for (int i = 0; i < 6000 && stored; ++i) {
        // Every 97th record is 150 bytes, longer than the 64-byte buffer; the others are 1 to 13
        // bytes.
        std::vector<std::uint8_t> rec(i % 97 == 0 ? 150 : i % 13 + 1);
        for (auto& b : rec)
            b = static_cast<std::uint8_t>(at++ % 251);
        stored = f.write(rec.data(), static_cast<std::uint32_t>(rec.size()), written);
    }
    done = true;
    for (auto& r : readers)
        r.join();
    flusher.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(mismatches.load(), 0);
    const auto pieces = f.pieces();
    EXPECT_GT(pieces.size(), 10u);
    for (std::size_t i = 1; i < pieces.size(); ++i)
        EXPECT_EQ(pieces[i].start, pieces[i - 1].end);
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

TEST(MFileSave, PiecesListedDuringAppendsHoldAPrefixOfTheStream)
{
    // Saving runs on another thread than the appends and may meet a split: the listed pieces,
    // concatenated, always hold every byte appended before the listing, in order, without gaps.
    test::TempDir dir("valkyn-mfile-save");
    // No trailing slash on the folder this time; piece names come from listPieces.
    mFile f("tmp", (dir / "cap").string(), {40, 120});
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::uint64_t at = 0;
        std::uint32_t written = 0;
        for (int i = 0; i < 3000; ++i) {
            std::uint8_t rec[9];
            for (auto& b : rec)
                b = static_cast<std::uint8_t>(at++ % 253);
            f.write(rec, sizeof rec, written);
        }
        done = true;
    });
    int checks = 0;
    // The loop runs at least once even if the writer finishes before the first check.
    while (!done || checks == 0) {
        // The size is read before listing, so every byte counted here must already be in the
        // listed files.
        const std::uint64_t before = f.size();
        std::vector<std::string> names;
        f.listPieces(names);
        std::string joined;
        for (const auto& n : names)
            joined += test::TempDir::readFile(n);
        ASSERT_GE(joined.size(), before);
        // Each byte is its stream offset mod 253, so a gap, a repeat or a misordered piece breaks
        // the sequence.
        for (std::size_t i = 0; i < before; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(joined[i]), i % 253)
                << "byte " << i << " of " << names.size() << " pieces";
        ++checks;
    }
    writer.join();
    EXPECT_GT(checks, 0);
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// Writing behind: the buffer on its way to disk is read back from memory, counts on disk only once
// written, and a failed write keeps its bytes in order for the next attempt.
class MFileBehindTest : public ::testing::Test {
protected:
    test::TempDir dir{"valkyn-mfile-behind"};
    std::string folder() const { return (dir / "cap").string() + "/"; }
    // The third field set to true selects the write-behind mode these tests exercise.
    static mFileLimits limits() { return {8, 1000, true}; }
};

TEST_F(MFileBehindTest, BufferOnItsWayIsReadFromMemory)
{
    mFile f("tmp", folder(), limits());
    const unsigned long r = f.getReadHandle(64);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> writes{0};
    // The first positional write blocks until release is set, which keeps the first buffer on its
    // way to disk.
    f.setPositionalWrite([&](int fd, const void* data, std::size_t length, off_t offset) -> ssize_t {
        if (writes++ == 0)
            released.wait(); // the first buffer stays on its way until the test lets it go
        return ::pwrite(fd, data, length, offset);
    });
    const auto data = pattern(20);
    std::uint32_t written = 0;
    ASSERT_TRUE(f.write(data.data(), 8, written));
    ASSERT_TRUE(f.write(data.data() + 8, 8, written)) << "the full buffer goes behind; this one fills the next";
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f.pieces()[0].end, 0u) << "nothing counts on disk before it is written";
    std::vector<std::uint8_t> out(16);
    std::uint32_t got = 0;
    // The first 8 bytes come from the buffer still on its way, and the next 8 from the current
    // buffer.
    ASSERT_TRUE(f.read(r, out.data(), 0, 16, got));
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(data.begin(), data.begin() + 16));
    // Releasing lets the held write finish.
    release.set_value();
    ASSERT_TRUE(f.write(data.data() + 16, 4, written)) << "waits for the buffer on its way, then sends the next";
    std::vector<std::string> names;
    // listPieces flushes, so the one file holds all 20 bytes.
    f.listPieces(names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::file_size(names[0]), 20u);
    // Caches are dropped so the comparison below reads the file itself.
    f.discardCaches();
    out.resize(20);
    ASSERT_TRUE(f.read(r, out.data(), 0, 20, got));
    EXPECT_EQ(out, data);
}

TEST_F(MFileBehindTest, FailedWriteKeepsItsBytesInOrder)
{
    mFile f("tmp", folder(), limits());
    const unsigned long r = f.getReadHandle(64);
    // ENOSPC is returned without writing any byte.
    std::atomic<int> failures{2}; // the write behind and its first retry fail: a full disk
    f.setPositionalWrite([&](int fd, const void* data, std::size_t length, off_t offset) -> ssize_t {
        if (failures > 0) {
            --failures;
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, length, offset);
    });
    const auto data = pattern(32);
    std::uint32_t written = 0;
    ASSERT_TRUE(f.write(data.data(), 8, written));
    ASSERT_TRUE(f.write(data.data() + 8, 8, written)); // the first buffer goes behind (and fails)
    EXPECT_FALSE(f.write(data.data() + 16, 8, written)) << "its retry fails: nothing more is taken";
    EXPECT_EQ(written, 0u);
    // The failed first buffer and the second buffer are both kept: 16 bytes.
    EXPECT_EQ(f.size(), 16u);
    ASSERT_TRUE(f.write(data.data() + 16, 8, written)) << "space again: the kept bytes go first";
    ASSERT_TRUE(f.write(data.data() + 24, 8, written));
    ASSERT_TRUE(f.flush());
    // 32 bytes in one file, in order, show the kept buffer went to its own offset before the later
    // ones.
    EXPECT_EQ(fs::file_size(folder() + "tmp0"), 32u);
    std::vector<std::uint8_t> out(32);
    std::uint32_t got = 0;
    f.discardCaches();
    ASSERT_TRUE(f.read(r, out.data(), 0, 32, got));
    EXPECT_EQ(out, data);
}

TEST_F(MFileBehindTest, StreamOverManyPiecesMatchesWhatWasAppended)
{
    mFile f("tmp", folder(), {64, 256, true});
    const unsigned long r = f.getReadHandle(128);
    const auto data = pattern(5000);
    std::uint32_t written = 0;
    std::size_t at = 0;
    // Write lengths cycle 1, 2, ..., 40, 1, ..., so writes fall at many positions relative to the
    // 64-byte buffer and 256-byte pieces.
    for (std::size_t n = 1; at < data.size(); n = n % 40 + 1) {
        const std::size_t take = std::min(n, data.size() - at);
        ASSERT_TRUE(f.write(data.data() + at, static_cast<std::uint32_t>(take), written));
        at += take;
        // A read of the newest bytes, wherever they are (disk, on their way, buffer).
        std::vector<std::uint8_t> out(std::min<std::size_t>(at, 50));
        std::uint32_t got = 0;
        ASSERT_TRUE(f.read(r, out.data(), at - out.size(), static_cast<std::uint32_t>(out.size()), got));
        ASSERT_EQ(out, std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at - out.size()),
                                                 data.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    std::vector<std::string> names;
    f.listPieces(names);
    // 5000 bytes need about 20 pieces of 256 bytes, so more than 10 must exist.
    EXPECT_GT(names.size(), 10u);
    std::vector<std::uint8_t> joined;
    for (const auto& name : names) {
        std::ifstream in(name, std::ios::binary);
        joined.insert(joined.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(joined, data);
}

} // namespace
} // namespace valkyn
