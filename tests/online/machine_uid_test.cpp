/*
 * Tests how the machine uid is made and read. uidDigest is checked for known outputs, for its
 * packing of sign-extended bytes, and for inputs that take more than one block. BoardSerialRoot
 * redirects the board serial reader to a temporary root, so getUid can be followed. getUid digests
 * the serial, or the machine id when the serial is missing or empty, and keeps a serial once it
 * has found one. When nothing could be read, it gives the digest of the empty text and reads again
 * on a later call. Host name and UTF-16 conversion checks close the file.
 */
#include "online/host_info.h"
#include "online/machine_uid.h"
#include "online/online_service_client.h"
#include "platform/sys/board_serial.h"
#include "platform/sys/computer_name.h"
#include "service_test_server.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace valkyn {
namespace {

using test::TempFolder;

// The expected digests of the empty text and of "abc", as KnownValues asserts; the tests below use
// them to tell which text a uid came from.
const char* const EmptyUid = "eea339da0d4b6b5eefbf5532901860950907d8af";
const char* const AbcUid = "0430a4a30c2ffa0a16e81b125d29884d5f26c784";

TEST(UidDigest, KnownValues)
{
    EXPECT_EQ(uidDigest(""), EmptyUid);
    EXPECT_EQ(uidDigest("abc"), AbcUid);
    // "xyz" shares its one word with the padding byte, whose sign bits cover it.
    EXPECT_EQ(uidDigest("xyz"), AbcUid);
}

TEST(UidDigest, WordsPackSignExtendedBytes)
{
    // Whole words of bytes below 0x80 all count.
    EXPECT_NE(uidDigest("abcd"), uidDigest("abce"));
    // A byte of 0x80 or more in the second place sets every bit of the first one.
    EXPECT_EQ(uidDigest(std::string("a\x80"
                                    "cd")),
              uidDigest(std::string("\x7f\x80"
                                    "cd")));
    // A byte below 0x80 in the second place leaves the first byte counting, so changing the first
    // byte still changes the digest.
    EXPECT_NE(uidDigest(std::string("a\x7f"
                                    "cd")),
              uidDigest(std::string("b\x7f"
                                    "cd")));
}

TEST(UidDigest, LongMessagesTakeFurtherBlocks)
{
    // 55 bytes still fit one block with the padding byte and the length; 56 need a second block.
    const std::string one(55, 'q'), two(56, 'q'), three(120, 'q');
    // Every length gives 40 lowercase hex digits.
    for (const std::string* m : {&one, &two, &three}) {
        const std::string uid = uidDigest(*m);
        EXPECT_EQ(uid.size(), 40u);
        EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(uidDigest(one), uidDigest(two));
    EXPECT_NE(uidDigest(two), uidDigest(three));
    // Inputs of equal length but different content must differ, so the second block really takes
    // part.
    EXPECT_NE(uidDigest(two), uidDigest(std::string(56, 'r')));
}

TEST(UidDigest, LowerHex)
{
    // Each byte becomes exactly two digits with a leading zero, so 0x00 gives "00" and 0x0f gives
    // "0f"; a length of 0 gives the empty text.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(toLowerHex(bytes, 4), "000fa5ff");
    EXPECT_EQ(toLowerHex(bytes, 0), "");
}

class BoardSerialRoot : public ::testing::Test {
protected:
    BoardSerialRoot()
    {
        // The folder exists before any test writes to it; the serial file itself is left out, so
        // each test starts with no serial.
        std::filesystem::create_directories(dmi());
        sys::setBoardSerialRoot(root.path());
    }
    // Clears the redirection, so later tests do not read from a deleted temporary folder.
    ~BoardSerialRoot() override { sys::setBoardSerialRoot({}); }

    std::filesystem::path dmi() const { return root.path() / "sys/class/dmi/id"; }
    void writeSerial(const std::string& text) const
    {
        // Truncating replaces the whole earlier serial, and binary mode writes the line break
        // exactly as given.
        std::ofstream(dmi() / "board_serial", std::ios::binary | std::ios::trunc) << text;
    }

    TempFolder root;
};

TEST_F(BoardSerialRoot, ReadsTheSerialWithoutItsLineBreak)
{
    writeSerial("PF3XK92B\n");
    EXPECT_EQ(sys::readBoardSerial(), "PF3XK92B");
    EXPECT_EQ(readBoardSerial(0), "PF3XK92B");
    writeSerial("  spaced serial  \n");
    // Only the trailing line break is removed; spaces at either end stay.
    EXPECT_EQ(sys::readBoardSerial(root.path()), "  spaced serial  ");
}

TEST_F(BoardSerialRoot, AnyFailureGivesTheEmptyText)
{
    EXPECT_EQ(sys::readBoardSerial(), ""); // no file
    std::filesystem::create_directory(dmi() / "board_serial");
    EXPECT_EQ(sys::readBoardSerial(), ""); // a folder
    std::filesystem::remove(dmi() / "board_serial");
    // 5000 characters are rejected as too long to be a serial.
    writeSerial(std::string(5000, 'S'));
    EXPECT_EQ(sys::readBoardSerial(), ""); // not a serial number
    // Root can read a file with no permissions, so this case only runs for other users.
    if (::geteuid() != 0) {
        writeSerial("secret\n");
        std::filesystem::permissions(dmi() / "board_serial", std::filesystem::perms::none);
        EXPECT_EQ(sys::readBoardSerial(), ""); // readable by root only, as on most systems
    }
}

TEST_F(BoardSerialRoot, UidOfTheBoardIsReadOnceAndKept)
{
    writeSerial("abc\n");
    OnlineServiceClient client;
    EXPECT_EQ(client.getUid(0), AbcUid);
    EXPECT_EQ(client.boardSerial, "abc");
    writeSerial("abcd\n");
    // The same client keeps its first result although the file has changed, while a new client
    // reads the file afresh.
    EXPECT_EQ(client.getUid(0), AbcUid); // cached

    OnlineServiceClient other;
    EXPECT_EQ(other.getUid(0), uidDigest("abcd"));
}

TEST_F(BoardSerialRoot, UnreadableBoardGivesTheEmptyMessageUidAndIsReadAgain)
{
    OnlineServiceClient client;
    // With neither a serial nor a machine id, the uid is the digest of the empty text; the next
    // call reads again and finds the serial.
    EXPECT_EQ(client.getUid(0), EmptyUid);
    writeSerial("abc\n");
    EXPECT_EQ(client.getUid(1), AbcUid);
}

TEST_F(BoardSerialRoot, MachineIdStandsInForABoardSerialThatCannotBeRead)
{
    std::filesystem::create_directories(root.path() / "etc");
    std::ofstream(root.path() / "etc/machine-id", std::ios::binary) << "3f2a9c0d5e6b47a1b2c3d4e5f6a7b8c9\n";
    struct Case {
        const char* serial; // null: no board serial file
        std::string uid;
    };
    // A missing or empty serial falls back to the machine id with its line break removed, while a
    // readable serial wins over it.
    const Case cases[] = {
        {nullptr, uidDigest("3f2a9c0d5e6b47a1b2c3d4e5f6a7b8c9")},
        {"", uidDigest("3f2a9c0d5e6b47a1b2c3d4e5f6a7b8c9")},
        {"abc\n", AbcUid}, // a readable serial still counts first
    };
    for (const auto& c : cases) {
        // Removed each time, so each case sees only the serial it writes.
        std::filesystem::remove(dmi() / "board_serial");
        if (c.serial)
            writeSerial(c.serial);
        OnlineServiceClient client;
        EXPECT_EQ(client.getUid(0), c.uid) << (c.serial ? c.serial : "(none)");
        EXPECT_NE(client.getUid(0), EmptyUid);
    }
    EXPECT_EQ(sys::readMachineId(), "3f2a9c0d5e6b47a1b2c3d4e5f6a7b8c9");
}

TEST(ComputerName, MatchesTheSystemHostName)
{
    char name[256] = {};
    // Passing one less than the buffer size keeps the last byte zero, so the name stays terminated
    // even if it is cut short.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(sys::readComputerName(), name);
    EXPECT_EQ(OnlineServiceClient().getPcName(), name);
}

TEST(Utf8, ConvertsWideText)
{
    EXPECT_EQ(toUtf8(u"反馈 ok"), "反馈 ok");
    EXPECT_EQ(toUtf8(u""), "");
}

} // namespace
} // namespace valkyn
