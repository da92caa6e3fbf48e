#pragma once
// Process-wide values set once at start-up: the program's data folder, its temp folder and the
// interface-language flag.
//
// DataFolder is the user's data folder + "/Valkyn" ($XDG_DATA_HOME, else $HOME/.local/share: the
// same folder as Qt's GenericDataLocation), holding ValkynApp.INI; TempFolder is its "temp"
// subfolder, the default capture directory and the update's work folder.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

inline constexpr std::string_view kCreateFolderFailedText = "Failed to create directory.";
inline constexpr std::string_view kNoUserFolderText = "Failed to get user cache directory.";

// The user's local data folder. Throws std::runtime_error(kNoUserFolderText) when neither
// $XDG_DATA_HOME, $HOME nor the user database gives one.
std::filesystem::path getLocalAppDataFolder();

// Sets DataFolder (root + "/Valkyn") and TempFolder (DataFolder + "/temp") and creates both.
// `root` replaces the user's local data folder (tests). Returns one kCreateFolderFailedText per
// folder that is not a directory and could not be created; the caller shows them and goes on.
// Throws as getLocalAppDataFolder does when no root is given and none can be found.
std::vector<std::string> createAppFolders(const std::optional<std::filesystem::path>& root = std::nullopt);

// Empty until createAppFolders has run. Any thread.
std::filesystem::path DataFolder();
std::filesystem::path TempFolder();

// True when the interface speaks Chinese (the system's locale is Chinese (China)); initially true.
// Start-up sets it once; workers read it to pick their texts.
extern std::atomic<bool> bIsChinese;

} // namespace valkyn
