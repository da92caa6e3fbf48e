#pragma once
// An append-only byte stream on disk, kept for one capture file of a display control.
//
// Records of any size are appended; they collect in a write buffer and go to disk one buffer at a
// time, into numbered piece files "<folder><name>0", "<name>1", ... (raw bytes, no header). A new
// piece starts when the current one would grow past the piece limit, so a capture can grow far
// beyond memory. Any byte range of the stream can be read back by offset while appends go on,
// through per-reader caches; a range may cross piece borders and the border between disk and
// buffer.
//
// Threads: one writer at a time (write, clear, destruction are never concurrent with each other).
// flush and listPieces may run on another thread while write runs. Reads may run on any number of
// threads, one thread per reader id; clear and destruction require that no read runs.
#include "display/split_lock.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace valkyn {

struct mFileLimits {
    std::uint32_t bufferCapacity = 1048576; // write buffer, 1 MiB
    std::uint64_t pieceLimit = 1048576000;  // 1000 MiB per piece file
    // A full buffer goes to disk on a task of its own while appends fill a second buffer, so that
    // the appending thread never waits for the disk (unless the previous buffer is still on its
    // way). The stream's order stays: one buffer at a time is on its way, and the next buffer write
    // waits for it. A buffer that could not be written stays and is written again first; the
    // write that finds it still unwritable fails, as with the buffer written in place.
    bool writeBehind = false;
};

class mFile {
public:
    static constexpr std::uint32_t kDefaultCacheSize = 5242880; // 5 MiB per reader
    static constexpr std::uint32_t kCacheBlockSize = 4096;      // caches hold aligned blocks

    // Positional write used for every write to a piece file (pwrite by default). Tests replace it
    // to simulate a full disk.
    using PositionalWrite = std::function<ssize_t(int fd, const void* data, std::size_t length, off_t offset)>;

    // A snapshot of one piece, for tests and diagnostics.
    struct PieceState {
        std::string fileName;
        std::uint64_t start = 0; // stream offset of its first byte
        std::uint64_t end = 0;   // stream offset just behind its last byte on disk
        std::uint64_t bytes = 0;
    };

    // folder: the directory that holds the pieces, with or without a trailing '/'. When it does not
    // exist it is created (one level); when that fails "./temp/" is used.
    mFile(std::string name, std::string folder, mFileLimits limits = {});
    ~mFile(); // closes and deletes every piece file, then removes the folder when it is empty
    mFile(const mFile&) = delete;
    mFile& operator=(const mFile&) = delete;

    // Registers a reader; returns its id (0, 1, ...). Call before reads start.
    unsigned long getReadHandle(std::uint32_t cacheSize = kDefaultCacheSize);

    // Appends one record whole and contiguous. False when the bytes could not go to disk: then
    // nothing of the record is stored and the stream is as it was.
    bool write(const void* data, std::uint32_t length, std::uint32_t& written);

    // Copies min(length, size() - offset) stream bytes at offset. False (got 0) when offset >=
    // size(), for an unknown reader, or when the disk read fails.
    bool read(unsigned long reader, void* destination, std::uint64_t offset, std::uint32_t length, std::uint32_t& got);

    std::uint64_t size() const { return size_.load(std::memory_order_acquire); }

    // Writes the waiting buffer to the current piece. False when that write failed (the buffer
    // keeps waiting).
    bool flush();

    // Flushes, then lists every piece file in creation order, all under the gate.
    void listPieces(std::vector<std::string>& names);

    // Deletes all pieces and starts again with an empty stream and piece 0; the folder stays.
    // Reader ids stay valid.
    void clear();

    // Forgets what the readers' caches hold (the next reads go to disk and buffer).
    void discardCaches();

    const std::string& folder() const { return folder_; }
    const std::string& path() const { return path_; }
    std::vector<PieceState> pieces();

    void setPositionalWrite(PositionalWrite write);

private:
    struct Piece;
    struct CacheBlock {
        std::uint64_t index = ~std::uint64_t{0};
        std::uint64_t generation = 0; // valid only while it equals the file's cache generation
        std::uint32_t fill = 0;
        std::unique_ptr<std::uint8_t[]> data;
    };
    struct Reader {
        std::vector<CacheBlock> blocks;
    };

    void startPiece(); // REQUIRES gate held exclusively (or construction)
    void split();      // REQUIRES gate held exclusively
    // Empties the buffer towards the current piece: in place, or on its way behind when behind is
    // set (and the file writes behind). Settles the buffer on its way first.
    bool spillBuffer(bool splitCheck, bool behind); // REQUIRES gate held exclusively
    // Waits for the buffer on its way and counts it on disk; writes it again when that failed.
    // False while it cannot be written.
    bool settleBehind();                 // REQUIRES gate held exclusively
    void committed(std::uint32_t bytes); // REQUIRES gate held exclusively
    bool writeToPiece(Piece& piece, const std::uint8_t* data, std::size_t length);
    bool readStream(std::uint8_t* destination, std::uint64_t offset, std::size_t length); // REQUIRES gate as reader
    void closePieces();

    std::string folder_;
    std::string path_;
    mFileLimits limits_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::atomic<std::uint32_t> buffered_{0};
    std::uint64_t bytesOnDisk_ = 0;              // changed only with the gate held exclusively
    std::atomic<std::uint64_t> size_{0};         // bytes on disk + buffered, raised after bytes are in place
    std::vector<std::unique_ptr<Piece>> pieces_; // changed only with the gate held exclusively
    std::vector<Reader> readers_;
    std::atomic<std::uint64_t> cacheGeneration_{1}; // raised to forget every cached block at once
    std::mutex bufferMutex_;                        // guards copying into the buffer against a concurrent flush
    SplitLock gate_;
    PositionalWrite positionalWrite_;
    // The buffer on its way to disk (write-behind): stream bytes [bytesOnDisk_, bytesOnDisk_ +
    // behindBytes_), between the disk and the buffer. Changed only with the gate held exclusively.
    std::unique_ptr<std::uint8_t[]> behind_;
    std::uint32_t behindBytes_ = 0;
    std::future<bool> behindWrite_; // the write in progress, when valid
};

// The same stream as an array of fixed-size records of type T: record i occupies stream bytes
// [i * sizeof(T), (i + 1) * sizeof(T)).
template <class T>
class mFilet : public mFile {
public:
    using mFile::mFile;

    std::uint64_t count() const { return size() / sizeof(T); }

    bool append(const T& record)
    {
        std::uint32_t written = 0;
        return write(&record, sizeof(T), written);
    }

    // A record set to zero, then read; a record past the end or a failed read stays zero.
    T readRecord(unsigned long reader, std::uint64_t index)
    {
        T record{};
        if (index >= count())
            return record;
        std::uint32_t got = 0;
        if (!read(reader, &record, index * sizeof(T), sizeof(T), got) || got != sizeof(T))
            record = T{};
        return record;
    }
};

} // namespace valkyn
