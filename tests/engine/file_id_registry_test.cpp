// The registries of files that no save may replace: a listing may end at any time, the exit's
// destruction of statics included.
#include "engine/file_id_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace valkyn {
namespace {

// Made before main, so destroyed after every static made later, as the registries are on their
// first use: their listings end during the exit, as a capture or a save file held by a static does.
FileIdRegistry::Listing pieceEndingAtExit;
FileIdRegistry::Listing fileEndingAtExit;

TEST(FileIdRegistryDeathTest, AListingThatEndsDuringTheExitFindsItsRegistry)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pieceEndingAtExit = FileIdRegistry::Listing(capturePieces(), FileId{7, 70});
            fileEndingAtExit = FileIdRegistry::Listing(filesBeingWritten(), FileId{7, 71});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace valkyn
