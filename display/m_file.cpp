#include "display/m_file.h"

#include "engine/file_id_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace valkyn {

namespace {

int openPiece(const std::string& fileName)
{
    return ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withSlash(std::string folder)
{
    if (folder.empty())
        return "./";
    if (folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::string withoutSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Writes all bytes at the file offset, retrying the rest after a short write.
bool writeAll(const mFile::PositionalWrite& write, int fd, const std::uint8_t* data, std::size_t length,
              std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

struct mFile::Piece {
    std::string fileName;
    int fd = -1;
    std::uint64_t bytes = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Known as a capture piece while it is open, so that no save of any window writes onto it.
    FileIdRegistry::Listing listing;

    ~Piece() { close(); }

    void open()
    {
        fd = openPiece(fileName);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0)
            listing = FileIdRegistry::Listing(capturePieces(), fileIdOf(st));
    }
    void close()
    {
        listing.reset();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

mFile::mFile(std::string name, std::string folder, mFileLimits limits) : limits_(limits)
{
    if (limits_.bufferCapacity == 0)
        limits_.bufferCapacity = 1;
    if (limits_.pieceLimit == 0)
        limits_.pieceLimit = 1;
    folder_ = withSlash(std::move(folder));
    if (!isDirectory(folder_) && ::mkdir(withoutSlash(folder_).c_str(), 0777) != 0 && !isDirectory(folder_)) {
        folder_ = "./temp/";
        ::mkdir("./temp", 0777); // used anyway when this fails too
    }
    path_ = folder_ + name;
    positionalWrite_ = [](int fd, const void* data, std::size_t length, off_t offset) {
        return ::pwrite(fd, data, length, offset);
    };
    buffer_ = std::make_unique<std::uint8_t[]>(limits_.bufferCapacity);
    startPiece();
}

mFile::~mFile()
{
    if (behindWrite_.valid())
        behindWrite_.wait();
    closePieces();
    // Only destruction removes the folder; it succeeds once the last capture file is gone.
    ::rmdir(withoutSlash(folder_).c_str());
}

void mFile::setPositionalWrite(PositionalWrite write)
{
    SplitLockExclusive gate(gate_);
    if (behindWrite_.valid())
        behindWrite_.wait(); // it writes with the old function
    positionalWrite_ = std::move(write);
}

void mFile::startPiece()
{
    auto piece = std::make_unique<Piece>();
    piece->fileName = path_ + std::to_string(pieces_.size());
    // Read and write through one descriptor: reads use pread, writes pwrite at the piece's own
    // byte offset, so a retry after a short write overwrites what the failed attempt left.
    piece->open();
    if (!pieces_.empty())
        piece->start = piece->end = pieces_.back()->end;
    pieces_.push_back(std::move(piece));
}

void mFile::split()
{
    startPiece();
}

unsigned long mFile::getReadHandle(std::uint32_t cacheSize)
{
    SplitLockExclusive gate(gate_);
    Reader reader;
    const std::uint32_t blocks = std::max<std::uint32_t>(1, cacheSize / kCacheBlockSize);
    reader.blocks.resize(blocks);
    readers_.push_back(std::move(reader));
    return static_cast<unsigned long>(readers_.size() - 1);
}

bool mFile::writeToPiece(Piece& piece, const std::uint8_t* data, std::size_t length)
{
    // A piece that could not be created (full disk, folder gone) is created again by the next
    // write, so capturing goes on once the cause is gone. It holds no bytes yet, so replacing a
    // file of its name loses nothing.
    if (piece.fd < 0 && piece.bytes == 0)
        piece.open();
    if (piece.fd < 0)
        return false;
    return writeAll(positionalWrite_, piece.fd, data, length, piece.bytes);
}

void mFile::committed(std::uint32_t bytes)
{
    Piece& current = *pieces_.back();
    current.bytes += bytes;
    current.end += bytes;
    bytesOnDisk_ += bytes;
}

bool mFile::settleBehind()
{
    if (behindWrite_.valid() && behindWrite_.get()) {
        committed(behindBytes_);
        behindBytes_ = 0;
    }
    if (behindBytes_ == 0)
        return true;
    // The write on its way failed: its bytes come first, before anything behind them.
    if (!writeToPiece(*pieces_.back(), behind_.get(), behindBytes_))
        return false;
    committed(behindBytes_);
    behindBytes_ = 0;
    return true;
}

bool mFile::spillBuffer(bool splitCheck, bool behind)
{
    // No piece changes while a buffer is on its way to the current one.
    if (!settleBehind())
        return false;
    const std::uint32_t waiting = buffered_.load(std::memory_order_relaxed);
    if (waiting == 0)
        return true;
    if (splitCheck) {
        const Piece& current = *pieces_.back();
        if (current.bytes > 0 && current.bytes + limits_.bufferCapacity > limits_.pieceLimit)
            split();
    }
    Piece& current = *pieces_.back();
    if (!behind || !limits_.writeBehind) {
        if (!writeToPiece(current, buffer_.get(), waiting))
            return false;
        committed(waiting);
        buffered_.store(0, std::memory_order_relaxed);
        return true;
    }
    if (current.fd < 0 && current.bytes == 0)
        current.open();
    if (current.fd < 0)
        return false;
    if (!behind_)
        behind_ = std::make_unique<std::uint8_t[]>(limits_.bufferCapacity);
    std::swap(buffer_, behind_);
    behindBytes_ = waiting;
    buffered_.store(0, std::memory_order_relaxed);
    behindWrite_ = std::async(std::launch::async,
                              [write = positionalWrite_, fd = current.fd, data = behind_.get(), length = waiting,
                               at = current.bytes] { return writeAll(write, fd, data, length, at); });
    return true;
}

bool mFile::write(const void* data, std::uint32_t length, std::uint32_t& written)
{
    written = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (length > limits_.bufferCapacity) {
        // Longer than the buffer: the waiting bytes go first, then the record straight to the
        // current piece, so it stays whole and contiguous in the stream.
        SplitLockExclusive gate(gate_);
        if (!spillBuffer(true, false))
            return false;
        Piece* current = pieces_.back().get();
        if (current->bytes > 0 && current->bytes + length > limits_.pieceLimit) {
            split();
            current = pieces_.back().get();
        }
        if (!writeToPiece(*current, bytes, length))
            return false;
        current->bytes += length;
        current->end += length;
        bytesOnDisk_ += length;
        size_.fetch_add(length, std::memory_order_release);
        written = length;
        return true;
    }
    if (std::uint64_t{buffered_.load(std::memory_order_relaxed)} + length > limits_.bufferCapacity) {
        SplitLockExclusive gate(gate_);
        // A flush on another thread may have emptied the buffer meanwhile.
        if (std::uint64_t{buffered_.load(std::memory_order_relaxed)} + length > limits_.bufferCapacity &&
            !spillBuffer(true, true))
            return false;
    }
    {
        std::lock_guard guard(bufferMutex_);
        const std::uint32_t at = buffered_.load(std::memory_order_relaxed);
        if (length > 0)
            std::memcpy(buffer_.get() + at, bytes, length);
        buffered_.store(at + length, std::memory_order_relaxed);
        // Published only after the bytes are in place: a running read never sees uncopied bytes.
        size_.fetch_add(length, std::memory_order_release);
    }
    written = length;
    return true;
}

bool mFile::flush()
{
    SplitLockExclusive gate(gate_);
    std::lock_guard guard(bufferMutex_);
    return spillBuffer(false, false);
}

void mFile::listPieces(std::vector<std::string>& names)
{
    // Under the gate: an append cannot start a new piece while the list is taken.
    SplitLockExclusive gate(gate_);
    {
        std::lock_guard guard(bufferMutex_);
        spillBuffer(false, false);
    }
    names.clear();
    for (const auto& piece : pieces_)
        names.push_back(piece->fileName);
}

std::vector<mFile::PieceState> mFile::pieces()
{
    SplitLockReader gate(gate_);
    std::vector<PieceState> out;
    for (const auto& piece : pieces_)
        out.push_back({piece->fileName, piece->start, piece->end, piece->bytes});
    return out;
}

void mFile::closePieces()
{
    for (auto& piece : pieces_) {
        piece->close();
        ::unlink(piece->fileName.c_str());
    }
    pieces_.clear();
}

void mFile::clear()
{
    SplitLockExclusive gate(gate_);
    std::lock_guard guard(bufferMutex_);
    if (behindWrite_.valid())
        behindWrite_.wait();
    behindWrite_ = {};
    behindBytes_ = 0;
    closePieces();
    buffered_.store(0, std::memory_order_relaxed);
    bytesOnDisk_ = 0;
    size_.store(0, std::memory_order_release);
    buffer_ = std::make_unique<std::uint8_t[]>(limits_.bufferCapacity);
    cacheGeneration_.fetch_add(1, std::memory_order_relaxed);
    // The folder stays: the next spill must be able to create piece 0 in it.
    startPiece();
}

void mFile::discardCaches()
{
    cacheGeneration_.fetch_add(1, std::memory_order_relaxed);
}

bool mFile::readStream(std::uint8_t* destination, std::uint64_t offset, std::size_t length)
{
    const std::uint64_t onDisk = bytesOnDisk_;
    if (offset < onDisk) {
        std::size_t fromDisk = static_cast<std::size_t>(std::min<std::uint64_t>(length, onDisk - offset));
        // The first piece whose end lies behind the offset holds it; a range may run on into the
        // following pieces.
        auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                   [](std::uint64_t value, const std::unique_ptr<Piece>& p) { return value < p->end; });
        length -= fromDisk;
        while (fromDisk > 0) {
            if (it == pieces_.end())
                return false;
            const Piece& piece = **it;
            if (offset >= piece.end) {
                ++it;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(fromDisk, piece.end - offset));
            std::size_t done = 0;
            while (done < take) {
                const ssize_t n =
                    ::pread(piece.fd, destination + done, take - done, static_cast<off_t>(offset - piece.start + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += static_cast<std::size_t>(n);
            }
            destination += take;
            offset += take;
            fromDisk -= take;
            ++it;
        }
    }
    if (length > 0 && offset < onDisk + behindBytes_) {
        // Bytes on their way to disk.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, onDisk + behindBytes_ - offset));
        std::memcpy(destination, behind_.get() + (offset - onDisk), take);
        destination += take;
        offset += take;
        length -= take;
    }
    if (length > 0)
        std::memcpy(destination, buffer_.get() + (offset - onDisk - behindBytes_), length);
    return true;
}

bool mFile::read(unsigned long reader, void* destination, std::uint64_t offset, std::uint32_t length,
                 std::uint32_t& got)
{
    got = 0;
    if (offset >= size())
        return false;
    SplitLockReader gate(gate_);
    // Checked under the gate: registering a reader changes the list with the gate held.
    if (reader >= readers_.size())
        return false;
    const std::uint64_t total = size();
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, total - offset));
    auto* out = static_cast<std::uint8_t*>(destination);
    Reader& r = readers_[reader];
    const std::uint64_t cacheBytes = std::uint64_t{kCacheBlockSize} * r.blocks.size();
    if (n > cacheBytes) {
        if (!readStream(out, offset, n))
            return false;
        got = n;
        return true;
    }
    const std::uint64_t generation = cacheGeneration_.load(std::memory_order_relaxed);
    std::uint64_t at = offset;
    std::uint32_t left = n;
    while (left > 0) {
        const std::uint64_t index = at / kCacheBlockSize;
        const std::uint64_t blockStart = index * kCacheBlockSize;
        const std::uint32_t inBlock = static_cast<std::uint32_t>(at - blockStart);
        const std::uint32_t take = std::min<std::uint32_t>(left, kCacheBlockSize - inBlock);
        CacheBlock& block = r.blocks[index % r.blocks.size()];
        if (block.index != index || block.generation != generation || inBlock + take > block.fill) {
            if (!block.data)
                block.data = std::make_unique<std::uint8_t[]>(kCacheBlockSize);
            const std::uint32_t fill =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(kCacheBlockSize, total - blockStart));
            block.index = ~std::uint64_t{0};
            if (!readStream(block.data.get(), blockStart, fill))
                return false;
            block.index = index;
            block.generation = generation;
            block.fill = fill;
        }
        std::memcpy(out, block.data.get() + inBlock, take);
        out += take;
        at += take;
        left -= take;
    }
    got = n;
    return true;
}

} // namespace valkyn
