// Copying capture pieces out under the names of the two save buttons.
#include "display/capture_copy.h"

#include "engine/append_file.h"
#include "engine/text_utils.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>

namespace valkyn {
namespace {

namespace fs = std::filesystem;

// One row of the naming test: the save rule, the names in "out" that already hold "old" before the
// save, and every file "out" must hold afterwards with its content. The folder's entry count is
// checked against the expected list too, so any extra file fails the row.
struct CopyCase {
    const char* label;
    CaptureSaveRule rule;
    std::vector<const char*> existing;                         // targets present before the save, holding "old"
    std::vector<std::pair<const char*, const char*>> expected; // target -> content afterwards
};

// Each CopyCase in the Rules instantiation runs as its own test, and its label is added to every
// failure message.
class CaptureCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CaptureCopyTest, NamesAndReplacing)
{
    const CopyCase& c = GetParam();
    // Every row gets a fresh temporary folder, so files left by one row never count as existing in
    // another.
    test::TempDir dir("valkyn-copy");
    std::vector<std::string> pieces;
    // The name uses pieces.size() before the push, so the sources become src/tmp0, src/tmp1 and
    // src/tmp2, holding piece0, piece1 and piece2 in that order.
    for (const char* content : {"piece0", "piece1", "piece2"})
        pieces.push_back(dir.writeFile(std::string("src/tmp") + std::to_string(pieces.size()), content).string());
    for (const char* name : c.existing)
        dir.writeFile(std::string("out/") + name, "old");
    // The rows with no existing targets have not made "out" yet. When earlier writes already made
    // it, this does nothing.
    fs::create_directories(dir / "out");
    // The chosen name has no extension. The rule decides whether piece 0 lands on "cap" or on
    // "cap.txt"; piece i above 0 lands on cap_i.txt under both rules.
    const std::string chosen = (dir / "out" / "cap").string();
    // There is no replace callback here. The rows show the result: ReceivePanel leaves cap.txt and
    // cap_2.txt holding "old" but still writes the free cap_1.txt, while OutWindow overwrites all
    // three existing targets.
    copyCapturePieces(pieces, chosen, c.rule);
    for (const auto& [name, content] : c.expected)
        EXPECT_EQ(test::TempDir::readFile(dir / "out" / name), content) << c.label << ": " << name;
    // Counting the entries catches a stray target, such as a cap.txt written beside cap under
    // OutWindow, that the content checks alone would miss.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "out"))
        ++files;
    EXPECT_EQ(files, c.expected.size()) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CaptureCopyTest,
    ::testing::Values(CopyCase{"receive, empty folder",
                               CaptureSaveRule::ReceivePanel,
                               {},
                               {{"cap.txt", "piece0"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "piece2"}}},
                      CopyCase{"receive, two exist",
                               CaptureSaveRule::ReceivePanel,
                               {"cap.txt", "cap_2.txt"},
                               {{"cap.txt", "old"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "old"}}},
                      CopyCase{"out, empty folder",
                               CaptureSaveRule::OutWindow,
                               {},
                               {{"cap", "piece0"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "piece2"}}},
                      CopyCase{"out, all exist",
                               CaptureSaveRule::OutWindow,
                               {"cap", "cap_1.txt", "cap_2.txt"},
                               {{"cap", "piece0"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "piece2"}}}));

// A save onto a file that it reads from, or that a real-time save is writing, under any name,
// is refused before anything is written: the pieces, the folder and the file stay as they were.
struct RefusalCase {
    // Printed by PrintTo and added to every failure message.
    const char* label;
    CaptureSaveRule rule;
    // Makes the file (or the name) that the save would write through, in the folder "out"; gives
    // the chosen name and the target that is refused.
    std::function<std::pair<std::string, std::string>(const test::TempDir&, const std::vector<std::string>& pieces)>
        prepare;
    // The reason the result's refused entry must carry.
    CaptureCopyRefusal::Reason reason;
};

// Without this, gtest would print the raw bytes of the case. The label is easier to read, and the
// struct's std::function member has no printer of its own.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.label;
}

class CaptureCopyRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Takes a snapshot of the top level of a folder, keyed by file name. A symbolic link is recorded
// as "-> " plus its target, not as the bytes it leads to, so repointing a link, or turning it into
// a file, shows as a change.
std::map<std::string, std::string> folderContents(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& e : fs::directory_iterator(folder))
        contents[e.path().filename().string()] =
            fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string() : test::TempDir::readFile(e.path());
    return contents;
}

TEST_P(CaptureCopyRefusalTest, ChangesNothing)
{
    const RefusalCase& c = GetParam();
    test::TempDir dir("valkyn-copy");
    std::vector<std::string> pieces;
    for (const char* content : {"piece0", "piece1", "piece2"})
        pieces.push_back(dir.writeFile(std::string("src/txdata") + std::to_string(pieces.size()), content).string());
    fs::create_directories(dir / "out");
    // A bystander file in the output folder. Its content must be the same after every refused
    // save.
    dir.writeFile("out/other.txt", "other");
    // This real-time writer keeps out/live.bin open through the whole test. The rows aimed at
    // live.bin, directly or through a link, expect the BeingWritten refusal because of it.
    AppendFile realTime(16);
    ASSERT_TRUE(realTime.open(utf8ToWide((dir / "out" / "live.bin").string())));
    ASSERT_TRUE(realTime.append(reinterpret_cast<const std::uint8_t*>("live"), 4));
    // prepare runs after live.bin exists, so rows can link to it. It runs before the snapshots, so
    // any links or files it makes belong to the "before" state.
    const auto [chosen, refusedTarget] = c.prepare(dir, pieces);
    const auto sourcesBefore = folderContents(dir / "src");
    const auto outBefore = folderContents(dir / "out");
    int asked = 0;

    // The callback agrees to every replacement, so a refusal cannot come from a declined question.
    // It also counts the questions, which must stay at zero because every check happens before
    // anything is asked.
    const CaptureCopyResult result = copyCapturePieces(pieces, chosen, c.rule, [&](const std::string&) {
        ++asked;
        return true;
    });

    // ASSERT stops the test here, so the refused-> dereferences below are never reached on an
    // empty optional.
    ASSERT_TRUE(result.refused.has_value()) << c.label;
    EXPECT_EQ(result.refused->target, refusedTarget) << c.label;
    EXPECT_EQ(result.refused->reason, c.reason) << c.label;
    // Nothing is copied even for the targets before the refused one. In the hard-link row, for
    // example, piece 0's target "cap" comes before the refused cap_1.txt.
    EXPECT_TRUE(result.copied.empty()) << c.label;
    EXPECT_EQ(asked, 0) << c.label << ": refused before any question";
    EXPECT_EQ(folderContents(dir / "src"), sourcesBefore) << c.label;
    EXPECT_EQ(folderContents(dir / "out"), outBefore) << c.label;
    // The writer is closed before reading. The file must still be exactly "live", showing the save
    // neither truncated it nor added to it.
    realTime.close();
    EXPECT_EQ(test::TempDir::readFile(dir / "out" / "live.bin"), "live") << c.label;
}

using Refusal = CaptureCopyRefusal::Reason;

INSTANTIATE_TEST_SUITE_P(
    Targets, CaptureCopyRefusalTest,
    ::testing::Values(
        RefusalCase{"out, the first piece itself", CaptureSaveRule::OutWindow,
                    [](const test::TempDir&, const std::vector<std::string>& pieces) {
                        // Under OutWindow, piece 0 is written under the bare chosen name. Here
                        // that name is the piece's own path, so the first target is its own
                        // source.
                        return std::pair{pieces[0], pieces[0]};
                    },
                    Refusal::ReadsFrom},
        RefusalCase{"out, a later target is a hard link to a piece", CaptureSaveRule::OutWindow,
                    [](const test::TempDir& dir, const std::vector<std::string>& pieces) {
                        // cap_1.txt, the target of piece 1, becomes a second name for piece 2's
                        // file. The names differ, so the refusal has to come from comparing the
                        // files themselves, and it lands on a later target.
                        fs::create_hard_link(pieces[2], dir / "out" / "cap_1.txt");
                        return std::pair{(dir / "out" / "cap").string(), (dir / "out" / "cap_1.txt").string()};
                    },
                    Refusal::ReadsFrom},
        RefusalCase{"out, a symbolic link to a piece", CaptureSaveRule::OutWindow,
                    [](const test::TempDir& dir, const std::vector<std::string>& pieces) {
                        // The chosen name is a link to piece 1. The refused target is reported
                        // under the link's name, not under the piece it leads to.
                        fs::create_symlink(pieces[1], dir / "out" / "link");
                        return std::pair{(dir / "out" / "link").string(), (dir / "out" / "link").string()};
                    },
                    Refusal::ReadsFrom},
        RefusalCase{"out, another way to the folder of the pieces", CaptureSaveRule::OutWindow,
                    [](const test::TempDir& dir, const std::vector<std::string>&) {
                        fs::create_directory_symlink(dir / "src", dir / "out" / "dir");
                        // Taken lexically this is out/src/txdata0, which does not exist. Resolved
                        // by the system, "dir" leads into src and ".." leads to src's parent, so
                        // the path names piece 0.
                        const std::string chosen = (dir / "out" / "dir" / ".." / "src" / "txdata0").string();
                        return std::pair{chosen, chosen};
                    },
                    Refusal::ReadsFrom},
        RefusalCase{"receive, replacing a link to a piece", CaptureSaveRule::ReceivePanel,
                    [](const test::TempDir& dir, const std::vector<std::string>& pieces) {
                        // With the chosen name cap, ReceivePanel writes piece 0 to cap.txt, which
                        // here is a link back to piece 0 itself.
                        fs::create_symlink(pieces[0], dir / "out" / "cap.txt");
                        return std::pair{(dir / "out" / "cap").string(), (dir / "out" / "cap.txt").string()};
                    },
                    Refusal::ReadsFrom},
        RefusalCase{"out, the file a real-time save writes", CaptureSaveRule::OutWindow,
                    [](const test::TempDir& dir, const std::vector<std::string>&) {
                        // The chosen name is the file the open AppendFile is writing.
                        return std::pair{(dir / "out" / "live.bin").string(), (dir / "out" / "live.bin").string()};
                    },
                    Refusal::BeingWritten},
        RefusalCase{"receive, a link to the file a real-time save writes", CaptureSaveRule::ReceivePanel,
                    [](const test::TempDir& dir, const std::vector<std::string>&) {
                        // With the chosen name cap, cap_2.txt is piece 2's target under
                        // ReceivePanel. Made into a link to live.bin, it must be refused as
                        // BeingWritten.
                        fs::create_symlink(dir / "out" / "live.bin", dir / "out" / "cap_2.txt");
                        return std::pair{(dir / "out" / "cap").string(), (dir / "out" / "cap_2.txt").string()};
                    },
                    Refusal::BeingWritten}));

// The names may change while the replace question is asked: what is written is decided on the
// target's open descriptor, so a name turned meanwhile into a link to a piece being saved, or to
// the file a real-time save writes, is refused and what it leads to stays whole.
TEST(CaptureCopy, ANameTurnedIntoALinkWhileReplacingIsAskedIsRefused)
{
    // linkTo is what the callback swaps the target for. reason and kind are what the refusal must
    // report: a piece gives ReadsFrom with kind None, and the real-time file gives Unsuitable with
    // kind BeingWritten.
    struct Case {
        const char* label;
        const char* linkTo; // in the test folder
        Refusal reason;
        SaveRefusal kind;
    };
    const Case cases[] = {
        {"a piece being saved", "src/txdata0", Refusal::ReadsFrom, SaveRefusal::None},
        {"the file a real-time save writes", "live.bin", Refusal::Unsuitable, SaveRefusal::BeingWritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir("valkyn-copy");
        const std::vector<std::string> pieces = {dir.writeFile("src/txdata0", "piece0").string(),
                                                 dir.writeFile("src/txdata1", "piece1").string()};
        AppendFile realTime(16);
        ASSERT_TRUE(realTime.open(utf8ToWide((dir / "live.bin").string())));
        // The flush puts "live" into the file before the copy starts. The final read after close
        // would then reveal any bytes that the copy wrote through the link.
        ASSERT_TRUE(realTime.append(reinterpret_cast<const std::uint8_t*>("live"), 4) && realTime.flush());
        // cap.txt already exists, so under ReceivePanel the copy of piece 0 must ask whether to
        // replace it, and that question runs the callback.
        const fs::path target = dir.writeFile("cap.txt", "old");
        const CaptureCopyResult result =
            copyCapturePieces(pieces, (dir / "cap").string(), CaptureSaveRule::ReceivePanel, [&](const std::string&) {
                // While the question is open, the callback swaps the name: it removes cap.txt and
                // puts a link in its place before answering yes. The checks made before the
                // question therefore no longer describe what the name leads to.
                fs::remove(target);
                fs::create_symlink(dir / c.linkTo, target);
                return true;
            });
        ASSERT_TRUE(result.refused.has_value());
        EXPECT_EQ(result.refused->target, target.string());
        EXPECT_EQ(result.refused->reason, c.reason);
        EXPECT_EQ(result.refused->kind, c.kind);
        EXPECT_TRUE(result.copied.empty());
        // Piece 0 must still hold its own bytes, so nothing was written through the link.
        EXPECT_EQ(test::TempDir::readFile(pieces[0]), "piece0");
        realTime.close();
        EXPECT_EQ(test::TempDir::readFile(dir / "live.bin"), "live");
    }
}

// A refusal lasts only as long as the real-time writer holds the file open.
TEST(CaptureCopy, AFileARealTimeSaveHasClosedIsReplacedAgain)
{
    test::TempDir dir("valkyn-copy");
    const std::string piece = dir.writeFile("src/txdata0", "piece0").string();
    const fs::path target = dir / "saved.bin";
    {
        AppendFile realTime(16);
        ASSERT_TRUE(realTime.open(utf8ToWide(target.string())));
        // Inside this block the file is still open for real-time writing, so the save is refused.
        // The optional refused converts to true here.
        EXPECT_TRUE(copyCapturePieces({piece}, target.string(), CaptureSaveRule::OutWindow).refused);
    }
    // The AppendFile was destroyed at the end of the block, so the same name is accepted: exactly
    // one target is copied, and it holds the piece.
    const CaptureCopyResult result = copyCapturePieces({piece}, target.string(), CaptureSaveRule::OutWindow);
    EXPECT_FALSE(result.refused);
    EXPECT_EQ(result.copied, std::vector<std::string>{target.string()});
    EXPECT_EQ(test::TempDir::readFile(target), "piece0");
}

TEST(CaptureCopy, ChosenNameEntersWhole)
{
    // An extension in the chosen name is not stripped. ReceivePanel appends ".txt" to "cap.txt" as
    // well, and the index suffix goes after the whole name.
    EXPECT_EQ(captureCopyTarget("cap.txt", 0, CaptureSaveRule::ReceivePanel), "cap.txt.txt");
    EXPECT_EQ(captureCopyTarget("cap.txt", 1, CaptureSaveRule::ReceivePanel), "cap.txt_1.txt");
    EXPECT_EQ(captureCopyTarget("cap.txt", 0, CaptureSaveRule::OutWindow), "cap.txt");
    // Under OutWindow, index 0 returns the name unchanged. Index 12 shows that an index with more
    // than one digit is written in full before ".txt".
    EXPECT_EQ(captureCopyTarget("cap.txt", 12, CaptureSaveRule::OutWindow), "cap.txt_12.txt");
}

TEST(CaptureCopy, EmptyListAndFailuresAreQuiet)
{
    test::TempDir dir("valkyn-copy");
    // An empty list copies nothing and creates no target, not even cap.txt for index 0.
    const auto none = copyCapturePieces({}, (dir / "cap").string(), CaptureSaveRule::ReceivePanel);
    EXPECT_TRUE(none.copied.empty());
    EXPECT_FALSE(fs::exists(dir / "cap.txt"));
    const auto missing =
        copyCapturePieces({(dir / "gone").string()}, (dir / "cap").string(), CaptureSaveRule::OutWindow);
    EXPECT_EQ(missing.failed.size(), 1u);
}

} // namespace
} // namespace valkyn
