#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
#include <filesystem>
#include <string>
#include <string_view>

namespace valkyn::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "valkyn-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // Writes `bytes` to a file inside the folder (folders on the way are created); returns its path.
    std::filesystem::path writeFile(const std::filesystem::path& name, std::string_view bytes) const;
    // The whole contents of a file (empty when it cannot be read).
    static std::string readFile(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

} // namespace valkyn::test
