#pragma once
// Files of this process that a save must never replace, known by device and inode (so that a link
// or another name of the same file is known too). One registry holds the files that a run writes
// (a real-time save, the loop test's received data), each with who writes it; another the capture
// pieces of every open window. Any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
    // What a listing tells of its file besides that it is listed; each registry gives the values
    // their meaning (FileWriter for filesBeingWritten()).
    using Tag = std::uint8_t;

    // One listing of a file: listed while it lives, forgotten when it ends. A file listed twice
    // stays known until both listings ended.
    class Listing {
    public:
        Listing() = default;
        Listing(FileIdRegistry& registry, FileId id, Tag tag = 0);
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
        Listing(FileIdRegistry& registry, FileId id, Tag tag, Made) : registry_(&registry), id_(id), tag_(tag) {}

        FileIdRegistry* registry_ = nullptr;
        FileId id_;
        Tag tag_ = 0;
    };

    bool contains(FileId id) const;
    // Lists the file unless it is listed already; an empty listing when it is. The look and the
    // listing are one step under the registry's lock: of two threads listing one file at the same
    // moment, one gets the listing.
    Listing listAlone(FileId id, Tag tag = 0);
    // The tag of the file's oldest listing that lives; none when the file is not listed.
    std::optional<Tag> tagOf(FileId id) const;

private:
    void add(FileId id, Tag tag);
    void remove(FileId id, Tag tag);

    mutable std::mutex mutex_;
    std::multimap<FileId, Tag> ids_;
};

// Who writes a file of filesBeingWritten(): the tag of its listing.
enum class FileWriter : FileIdRegistry::Tag {
    RealTimeSave, // a window's or the flow's real-time save
    LoopTest,     // the loop test, into its received-data file
};

// The files some AppendFile of this process has open.
FileIdRegistry& filesBeingWritten();
// Who writes the file; none when no AppendFile of this process has it open.
std::optional<FileWriter> writerOf(FileId id);
// The capture pieces (every capture file) of every open window.
FileIdRegistry& capturePieces();
// Both last until the process ends, past the destruction of every static: a listing may end at any
// time.

} // namespace valkyn
