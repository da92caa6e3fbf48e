// The registries of files that no save may replace: a file stays known while any of its listings
// lives, and a listing may end at any time, the exit's destruction of statics included.
#include "engine/file_id_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace valkyn {
namespace {

// Made before main, so destroyed after every static made later, as the registries are on their
// first use: their listings end during the exit, as a capture or a save file held by a static does.
FileIdRegistry::Listing pieceEndingAtExit;
FileIdRegistry::Listing fileEndingAtExit;

TEST(FileIdRegistryDeathTest, AListingThatEndsDuringTheExitFindsItsRegistry)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pieceEndingAtExit = FileIdRegistry::Listing(capturePieces(), FileId{7, 70});
            fileEndingAtExit = FileIdRegistry::Listing(filesBeingWritten(), FileId{7, 71});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// A file may be listed twice (by two owners, under two names): the end of one listing leaves it
// known for the other.
TEST(FileIdRegistry, AFileStaysKnownUntilItsLastListingEnds)
{
    const FileId file{3, 30};
    const FileId other{3, 31};
    struct Case {
        const char* name;
        std::vector<int> endOrder; // which of the three listings end, in order
        std::vector<bool> knownAfter; // whether the file is known after each end
    };
    const Case cases[] = {
        {"the first ends first", {0, 1}, {true, false}},
        {"the second ends first", {1, 0}, {true, false}},
        {"the other file's ends first", {2, 0, 1}, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileIdRegistry registry;
        FileIdRegistry::Listing listings[3] = {FileIdRegistry::Listing(registry, file),
                                               FileIdRegistry::Listing(registry, file),
                                               FileIdRegistry::Listing(registry, other)};
        ASSERT_TRUE(registry.contains(file));
        for (std::size_t i = 0; i < c.endOrder.size(); ++i) {
            listings[c.endOrder[i]].reset();
            EXPECT_EQ(registry.contains(file), c.knownAfter[i]) << "after end " << i;
        }
        // A listing moved away from ends with its new owner, not with the old one.
        FileIdRegistry::Listing moved = FileIdRegistry::Listing(registry, file);
        FileIdRegistry::Listing owner = std::move(moved);
        moved.reset();
        EXPECT_TRUE(registry.contains(file));
        owner.reset();
        EXPECT_FALSE(registry.contains(file));
    }
}

} // namespace
} // namespace valkyn
