#include "engine/file_id_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace valkyn {

FileId fileIdOf(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileIdRegistry::Listing::Listing(FileIdRegistry& registry, FileId id, Tag tag)
    : registry_(&registry), id_(id), tag_(tag)
{
    registry_->add(id_, tag_);
}

FileIdRegistry::Listing::Listing(Listing&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_), tag_(other.tag_)
{}

FileIdRegistry::Listing& FileIdRegistry::Listing::operator=(Listing&& other) noexcept
{
    if (this != &other) {
        reset();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
        tag_ = other.tag_;
    }
    return *this;
}

void FileIdRegistry::Listing::reset()
{
    if (registry_)
        std::exchange(registry_, nullptr)->remove(id_, tag_);
}

bool FileIdRegistry::contains(FileId id) const
{
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
}

FileIdRegistry::Listing FileIdRegistry::listAlone(FileId id, Tag tag)
{
    std::lock_guard lock(mutex_);
    if (ids_.count(id) != 0)
        return {};
    ids_.emplace(id, tag);
    return Listing(*this, id, tag, Listing::Made{});
}

std::optional<FileIdRegistry::Tag> FileIdRegistry::tagOf(FileId id) const
{
    std::lock_guard lock(mutex_);
    // Listings of one file are kept in the order they came.
    const auto it = ids_.lower_bound(id);
    if (it == ids_.end() || it->first != id)
        return std::nullopt;
    return it->second;
}

void FileIdRegistry::add(FileId id, Tag tag)
{
    std::lock_guard lock(mutex_);
    ids_.emplace(id, tag);
}

void FileIdRegistry::remove(FileId id, Tag tag)
{
    std::lock_guard lock(mutex_);
    const auto [first, last] = ids_.equal_range(id);
    const auto it = std::find_if(first, last, [tag](const auto& entry) { return entry.second == tag; });
    if (it != last)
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

std::optional<FileWriter> writerOf(FileId id)
{
    const std::optional<FileIdRegistry::Tag> tag = filesBeingWritten().tagOf(id);
    if (!tag)
        return std::nullopt;
    return static_cast<FileWriter>(*tag);
}

FileIdRegistry& capturePieces()
{
    static LastingRegistry registry;
    return registry.get();
}

} // namespace valkyn
