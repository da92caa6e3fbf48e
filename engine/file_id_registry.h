#pragma once
// Files of this process that a save must never replace, known by device and inode (so that a link
// or another name of the same file is known too). One registry holds the files open for a
// real-time save, another the capture pieces of every open window. Any thread.
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

struct stat;

namespace valkyn {

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

FileId fileIdOf(const struct stat& st);

class FileIdRegistry {
public:
    // One listing of a file: listed while it lives, forgotten when it ends. A file listed twice
    // stays known until both listings ended.
    class Listing {
    public:
        Listing() = default;
        Listing(FileIdRegistry& registry, FileId id);
        ~Listing() { reset(); }
        Listing(Listing&& other) noexcept;
        Listing& operator=(Listing&& other) noexcept;
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;
        void reset();
        // Whether this is a listing (and not an empty one).
        bool listed() const { return registry_ != nullptr; }

    private:
        friend class FileIdRegistry;
        struct Made {};
        // Of a file that the registry has just listed.
        Listing(FileIdRegistry& registry, FileId id, Made) : registry_(&registry), id_(id) {}

        FileIdRegistry* registry_ = nullptr;
        FileId id_;
    };

    bool contains(FileId id) const;
    // Lists the file unless it is listed already; an empty listing when it is. The look and the
    // listing are one step under the registry's lock: of two threads listing one file at the same
    // moment, one gets the listing.
    Listing listAlone(FileId id);

private:
    void add(FileId id);
    void remove(FileId id);

    mutable std::mutex mutex_;
    std::multiset<FileId> ids_;
};

// The files some AppendFile of this process has open.
FileIdRegistry& filesBeingWritten();
// The capture pieces (every capture file) of every open window.
FileIdRegistry& capturePieces();
// Both last until the process ends, past the destruction of every static: a listing may end at any
// time.

} // namespace valkyn
