#include "engine/file_id_registry.h"

#include <sys/stat.h>

#include <new>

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

FileIdRegistry::Listing FileIdRegistry::listAlone(FileId id)
{
    std::lock_guard lock(mutex_);
    if (ids_.count(id) != 0)
        return {};
    ids_.insert(id);
    return Listing(*this, id, Listing::Made{});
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

namespace {

// A registry that is never destroyed: a listing may end during the exit's destruction of statics
// (a capture of a window held by a static, a file of a run that a static owner closes), after a
// registry that was a static of its own would have gone.
class LastingRegistry {
public:
    LastingRegistry() { new (storage_) FileIdRegistry; }
    LastingRegistry(const LastingRegistry&) = delete;
    LastingRegistry& operator=(const LastingRegistry&) = delete;
    FileIdRegistry& get() { return *std::launder(reinterpret_cast<FileIdRegistry*>(storage_)); }

private:
    alignas(FileIdRegistry) unsigned char storage_[sizeof(FileIdRegistry)];
};

} // namespace

FileIdRegistry& filesBeingWritten()
{
    static LastingRegistry registry;
    return registry.get();
}

FileIdRegistry& capturePieces()
{
    static LastingRegistry registry;
    return registry.get();
}

} // namespace valkyn
