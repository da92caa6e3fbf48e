#pragma once
// A file that received bytes are appended to: opened for reading and writing, created when missing,
// never truncated, positioned at its end; bytes are gathered into batches before they are written.
// Failures leave the reason in the thread's last error (platform/sys/last_error.h).
//
// A write that fails (a full disk) loses nothing at first: what was not written stays in the batch
// and is tried again with the next append, so the file gets no silent gap. While writes keep
// failing the batch grows up to the backlog bound; bytes beyond it are dropped. Each hole this
// leaves in the file (how many bytes, and the file offset where they are missing) is handed out
// once it is complete: once the file holds bytes behind it, or the batch is settled or the file
// closed. A disk that gains a little room and fills again leaves several holes, each told apart.
//
// While a file is open here, isBeingWritten() says so for its device and inode, from any thread:
// a save that would replace or truncate it refuses instead, naming who writes it (writerOf).
//
// Only a regular file or a new one is opened (engine/save_target.h): a FIFO, a device, a socket, a
// folder, a capture piece of an open window or a file that another AppendFile has open is refused
// with a last error of EISDIR (a folder), EBUSY (a capture piece, a file being written) or ENXIO
// (the others).
#include "engine/file_id_registry.h"
#include "engine/seam.h"

#include <cstdint>
#include <string>
#include <vector>

namespace valkyn {

class AppendFile {
public:
    static constexpr std::size_t kDefaultBacklogBytes = std::size_t{16} << 20;

    // Bytes missing from the file: what the file holds from offset on came after them.
    struct Hole {
        std::uint64_t bytes = 0;  // dropped
        std::uint64_t offset = 0; // where they would have begun in the file
        bool operator==(const Hole&) const = default;
    };
    // The complete holes handed out at once, in file order.
    struct Loss {
        std::vector<Hole> holes;
        std::uint64_t bytes() const;
        explicit operator bool() const { return !holes.empty(); }
    };

    explicit AppendFile(std::size_t batchBytes, std::size_t backlogBytes = kDefaultBacklogBytes)
        : batchBytes_(batchBytes), backlogBytes_(backlogBytes < batchBytes ? batchBytes : backlogBytes)
    {}
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // `writer` is who writes the file, as a refusal to replace it names it.
    bool open(const std::u16string& path, FileWriter writer = FileWriter::RealTimeSave);
    bool isOpen() const { return fd_ >= 0; }
    // Adds to the batch and writes it once it holds batchBytes or more. False when writing has just
    // begun to fail (once per failing stretch, so that a caller logs it once); the bytes are kept.
    bool append(const std::uint8_t* bytes, std::size_t count);
    // Writes what the batch holds. False when that fails (the unwritten bytes are kept).
    bool flush();
    // Writes what the batch holds; what cannot be written is dropped and counted as a loss, so that
    // nothing waits any more and every hole is complete. The file stays open and is appended to
    // right behind what it holds. False when the write fails.
    bool settle();
    // Settles and closes.
    void close();
    // The holes completed since the last call, once.
    Loss takeLoss();

    // Whether some AppendFile of this process has the file of this device and inode open.
    static bool isBeingWritten(std::uint64_t device, std::uint64_t inode);

    // Reached by open once the file is open and found to be one that may be written, right before
    // it is listed as being written.
    static Seam<>& beforeListing();

private:
    bool write();
    // Adds bytes missing at offset to holes, which are in file order: to the last one when it
    // lies there too.
    static void addHole(std::vector<Hole>& holes, Hole hole);

    std::size_t batchBytes_;
    std::size_t backlogBytes_;
    int fd_ = -1;
    FileIdRegistry::Listing listing_; // the open file, as being written
    std::uint64_t position_ = 0;      // file offset of the batch's first byte
    bool failing_ = false;
    std::vector<std::uint8_t> batch_;
    std::vector<Hole> open_; // dropped, with nothing behind them in the file yet, in file order
    Loss complete_;          // ready to be reported
};

// The log text of a loss: how many bytes are missing and where; of several holes the first few
// with their bytes, and how many more there are.
std::u16string saveLossText(const AppendFile::Loss& loss, bool chinese);

// Opens a file for reading only; -1 on failure (last error set). The path is UTF-16.
int openForReading(const std::u16string& path);

} // namespace valkyn
