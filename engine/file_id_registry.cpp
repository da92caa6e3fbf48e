#include "engine/file_id_registry.h"

#include <sys/stat.h>

namespace valkyn {

FileId fileIdOf(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileIdRegistry::Listing::Listing(FileIdRegistry& registry, FileId id) : registry_(&registry), id_(id)
{
    registry_->add(id_);
}

FileIdRegistry::Listing::Listing(Listing&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_)
{}

FileIdRegistry::Listing& FileIdRegistry::Listing::operator=(Listing&& other) noexcept
{
    if (this != &other) {
        reset();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void FileIdRegistry::Listing::reset()
{
    if (registry_)
        std::exchange(registry_, nullptr)->remove(id_);
}

bool FileIdRegistry::contains(FileId id) const
{
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
}

void FileIdRegistry::add(FileId id)
{
    std::lock_guard lock(mutex_);
    ids_.insert(id);
}

void FileIdRegistry::remove(FileId id)
{
    std::lock_guard lock(mutex_);
    const auto it = ids_.find(id);
    if (it != ids_.end())
        ids_.erase(it);
}

FileIdRegistry& filesBeingWritten()
{
    static FileIdRegistry registry;
    return registry;
}

FileIdRegistry& capturePieces()
{
    static FileIdRegistry registry;
    return registry;
}

} // namespace valkyn
