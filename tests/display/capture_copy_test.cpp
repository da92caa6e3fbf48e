// Copying capture pieces out under the names of the two save buttons.
#include "display/capture_copy.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace valkyn {
namespace {

namespace fs = std::filesystem;

struct CopyCase {
    const char* label;
    CaptureSaveRule rule;
    std::vector<const char*> existing; // targets present before the save, holding "old"
    std::vector<std::pair<const char*, const char*>> expected; // target -> content afterwards
};

class CaptureCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CaptureCopyTest, NamesAndReplacing)
{
    const CopyCase& c = GetParam();
    test::TempDir dir("valkyn-copy");
    std::vector<std::string> pieces;
    for (const char* content : {"piece0", "piece1", "piece2"})
        pieces.push_back(dir.writeFile(std::string("src/tmp") + std::to_string(pieces.size()), content).string());
    for (const char* name : c.existing)
        dir.writeFile(std::string("out/") + name, "old");
    fs::create_directories(dir / "out");
    const std::string chosen = (dir / "out" / "cap").string();
    copyCapturePieces(pieces, chosen, c.rule);
    for (const auto& [name, content] : c.expected)
        EXPECT_EQ(test::TempDir::readFile(dir / "out" / name), content) << c.label << ": " << name;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "out"))
        ++files;
    EXPECT_EQ(files, c.expected.size()) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CaptureCopyTest,
    ::testing::Values(
        CopyCase{"receive, empty folder", CaptureSaveRule::ReceivePanel, {},
                 {{"cap.txt", "piece0"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "piece2"}}},
        CopyCase{"receive, two exist", CaptureSaveRule::ReceivePanel, {"cap.txt", "cap_2.txt"},
                 {{"cap.txt", "old"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "old"}}},
        CopyCase{"out, empty folder", CaptureSaveRule::OutWindow, {},
                 {{"cap", "piece0"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "piece2"}}},
        CopyCase{"out, all exist", CaptureSaveRule::OutWindow, {"cap", "cap_1.txt", "cap_2.txt"},
                 {{"cap", "piece0"}, {"cap_1.txt", "piece1"}, {"cap_2.txt", "piece2"}}}));

TEST(CaptureCopy, ChosenNameEntersWhole)
{
    EXPECT_EQ(captureCopyTarget("cap.txt", 0, CaptureSaveRule::ReceivePanel), "cap.txt.txt");
    EXPECT_EQ(captureCopyTarget("cap.txt", 1, CaptureSaveRule::ReceivePanel), "cap.txt_1.txt");
    EXPECT_EQ(captureCopyTarget("cap.txt", 0, CaptureSaveRule::OutWindow), "cap.txt");
    EXPECT_EQ(captureCopyTarget("cap.txt", 12, CaptureSaveRule::OutWindow), "cap.txt_12.txt");
}

TEST(CaptureCopy, EmptyListAndFailuresAreQuiet)
{
    test::TempDir dir("valkyn-copy");
    const auto none = copyCapturePieces({}, (dir / "cap").string(), CaptureSaveRule::ReceivePanel);
    EXPECT_TRUE(none.copied.empty());
    EXPECT_FALSE(fs::exists(dir / "cap.txt"));
    const auto missing = copyCapturePieces({(dir / "gone").string()}, (dir / "cap").string(), CaptureSaveRule::OutWindow);
    EXPECT_EQ(missing.failed.size(), 1u);
}

} // namespace
} // namespace valkyn
