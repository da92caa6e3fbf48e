#pragma once
// Points DataFolder and TempFolder at a fresh temporary root for as long as the fixture lives.
#include "engine/app_folders.h"
#include "tests/support/temp_dir.h"

namespace valkyn::test {

class ScopedAppFolders {
public:
    ScopedAppFolders() : root_("valkyn-folders") { createAppFolders(root_.path()); }
    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path dataFolder() const { return DataFolder(); }
    std::filesystem::path tempFolder() const { return TempFolder(); }

private:
    TempDir root_;
};

} // namespace valkyn::test
