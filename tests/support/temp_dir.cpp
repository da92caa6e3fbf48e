/*
 * Creates a uniquely named folder with mkdtemp and removes it in the destructor. Before removal,
 * the destructor gives the owner full rights on every entry, so read-only entries do not block it.
 * Teardown errors land in one error_code and are ignored, so the destructor never throws.
 * writeFile and readFile are binary helpers.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace valkyn::test {

TempDir::TempDir(std::string_view prefix)
{
    // mkdtemp rewrites the trailing six X's in place, so the pattern must be a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Folders a test made read-only must not keep their contents from being removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    // The iterator does not visit the root itself, so the root gets its rights here.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::writeFile(const std::filesystem::path& name, std::string_view bytes) const
{
    const auto file = path_ / name;
    // Without an error_code argument, a failure here throws filesystem_error.
    std::filesystem::create_directories(file.parent_path());
    // trunc replaces an existing file of that name.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::string TempDir::readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace valkyn::test
