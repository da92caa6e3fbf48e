#include "engine/append_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

#include "engine/save_target.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"

namespace valkyn {

namespace {

// How many holes a loss text lists; the others are only counted.
constexpr std::size_t kListedHoles = 4;

// The last error of a refused or failed open: a refusal has no errno of its own, so the nearest one
// is given (the log shows the system's text of it).
int refusalErrno(const SaveTarget& target)
{
    switch (target.refusal()) {
    case SaveRefusal::None: return target.error();
    case SaveRefusal::Folder: return EISDIR;
    case SaveRefusal::CapturePiece:
    case SaveRefusal::BeingWritten:
    case SaveRefusal::BeingWrittenByLoopTest: return EBUSY;
    default: return ENXIO;
    }
}

} // namespace

std::uint64_t AppendFile::Loss::bytes() const
{
    std::uint64_t total = 0;
    for (const Hole& hole : holes)
        total += hole.bytes;
    return total;
}

bool AppendFile::isBeingWritten(std::uint64_t device, std::uint64_t inode)
{
    return filesBeingWritten().contains({device, inode});
}

Seam<>& AppendFile::beforeListing()
{
    static Seam<> seam;
    return seam;
}

bool AppendFile::open(const std::u16string& path, FileWriter writer)
{
    close();
    // Only a regular file is appended to: a FIFO would hold this thread until something reads it,
    // the bytes appended to a capture piece of an open window would become part of its capture,
    // and two runs appending to one file would interleave their data.
    SaveTarget target = SaveTarget::open(wideToUtf8(path), O_RDWR | O_CREAT, 0644);
    if (!target.isOpen()) {
        sys::setLastError(refusalErrno(target));
        return false;
    }
    beforeListing().reach();
    // The open refused a file being written, but another run may have opened this one since: the
    // look at the files being written and the listing of this one are one step.
    FileIdRegistry::Listing listing = filesBeingWritten().listAlone(target.id(), static_cast<FileIdRegistry::Tag>(writer));
    if (!listing.listed()) {
        sys::setLastError(EBUSY);
        return false;
    }
    const off_t end = ::lseek(target.fd(), 0, SEEK_END);
    if (end < 0) {
        sys::setLastError(errno);
        return false;
    }
    listing_ = std::move(listing);
    fd_ = target.release();
    position_ = static_cast<std::uint64_t>(end);
    failing_ = false;
    batch_.clear();
    batch_.reserve(batchBytes_);
    return true;
}

bool AppendFile::append(const std::uint8_t* bytes, std::size_t count)
{
    if (fd_ < 0)
        return false;
    const bool wasFailing = failing_;
    bool wrote = true;
    // A full backlog is tried again first: the disk may have room by now.
    if (batch_.size() + count > backlogBytes_ && !batch_.empty())
        wrote = write();
    const std::size_t room = backlogBytes_ > batch_.size() ? backlogBytes_ - batch_.size() : 0;
    const std::size_t kept = count < room ? count : room;
    // The backlog is full: the rest is missing from the file right behind it.
    if (kept < count)
        addHole(open_, {count - kept, position_ + batch_.size() + kept});
    batch_.insert(batch_.end(), bytes, bytes + kept);
    if (batch_.size() >= batchBytes_ && (wrote || kept > 0))
        wrote = write();
    return wrote || wasFailing;
}

bool AppendFile::flush()
{
    if (fd_ < 0)
        return false;
    return write();
}

bool AppendFile::write()
{
    std::size_t done = 0;
    bool ok = true;
    while (done < batch_.size()) {
        const ssize_t n = ::write(fd_, batch_.data() + done, batch_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sys::setLastError(n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    position_ += done;
    batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(done));
    failing_ = !ok;
    // A hole that the file now holds bytes behind is complete; all are once the whole batch went.
    const std::uint64_t behind = ok ? std::numeric_limits<std::uint64_t>::max() : position_;
    const auto passed = std::find_if(open_.begin(), open_.end(), [&](const Hole& h) { return h.offset >= behind; });
    for (auto hole = open_.begin(); hole != passed; ++hole)
        addHole(complete_.holes, *hole);
    open_.erase(open_.begin(), passed);
    return ok;
}

void AppendFile::addHole(std::vector<Hole>& holes, Hole hole)
{
    if (!holes.empty() && holes.back().offset == hole.offset)
        holes.back().bytes += hole.bytes;
    else
        holes.push_back(hole);
}

bool AppendFile::settle()
{
    if (fd_ < 0)
        return false;
    if (write())
        return true;
    // What is still kept is lost too, and with it the holes among and behind it: the file ends
    // where the batch would have begun, and all of them are missing there.
    Hole lost{batch_.size(), position_};
    for (const Hole& hole : open_)
        lost.bytes += hole.bytes;
    open_.clear();
    batch_.clear();
    addHole(complete_.holes, lost);
    return false;
}

void AppendFile::close()
{
    if (fd_ < 0)
        return;
    settle();
    ::close(fd_);
    fd_ = -1;
    listing_.reset();
}

AppendFile::Loss AppendFile::takeLoss()
{
    return std::exchange(complete_, Loss{});
}

std::u16string saveLossText(const AppendFile::Loss& loss, bool chinese)
{
    const auto& holes = loss.holes;
    if (holes.size() <= 1) {
        const AppendFile::Hole hole = holes.empty() ? AppendFile::Hole{} : holes.front();
        if (chinese)
            return formatString("保存文件写入失败，{} 字节未能保存，缺失于文件偏移 {:#x} 处", hole.bytes, hole.offset);
        return formatString("Error saving file: {} bytes could not be saved, missing at file offset {:#x}", hole.bytes,
                            hole.offset);
    }
    // "0x15dc 处（548 字节）、0x1bb8 处（600 字节）" / "0x15dc (548 bytes), 0x1bb8 (600 bytes)"
    const std::size_t listed = std::min(holes.size(), kListedHoles);
    std::string where;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0)
            where += chinese ? "、" : ", ";
        where += chinese ? fmt::format("{:#x} 处（{} 字节）", holes[i].offset, holes[i].bytes)
                         : fmt::format("{:#x} ({} bytes)", holes[i].offset, holes[i].bytes);
    }
    if (listed < holes.size())
        where += chinese ? fmt::format("，另有 {} 处", holes.size() - listed)
                         : fmt::format(" and {} more", holes.size() - listed);
    if (chinese)
        return formatString("保存文件写入失败，{} 字节未能保存，缺失于文件偏移 {}", loss.bytes(), where);
    return formatString("Error saving file: {} bytes could not be saved, missing at file offsets {}", loss.bytes(),
                        where);
}

int openForReading(const std::u16string& path)
{
    const std::string name = wideToUtf8(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        sys::setLastError(errno);
    return fd;
}

} // namespace valkyn
