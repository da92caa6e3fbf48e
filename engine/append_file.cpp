#include "engine/append_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "engine/save_target.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"

namespace valkyn {

namespace {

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
    if (kept < count) {
        // The backlog is full: the rest is missing from the file right behind it.
        if (!gap_)
            gap_.offset = position_ + batch_.size() + kept;
        gap_.bytes += count - kept;
    }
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
    if (ok && gap_) {
        // Writing goes on behind the gap: it is complete.
        complete_ = gap_;
        gap_ = {};
    }
    return ok;
}

void AppendFile::close()
{
    if (fd_ < 0)
        return;
    if (!batch_.empty() && !write()) {
        // What is still kept is lost too; it lies right before a gap already being dropped.
        gap_.offset = position_;
        gap_.bytes += batch_.size();
        batch_.clear();
    }
    if (gap_) {
        complete_ = gap_;
        gap_ = {};
    }
    ::close(fd_);
    fd_ = -1;
    listing_.reset();
}

AppendFile::Loss AppendFile::takeLoss()
{
    const Loss loss = complete_;
    complete_ = {};
    return loss;
}

std::u16string saveLossText(const AppendFile::Loss& loss, bool chinese)
{
    if (chinese)
        return formatString("保存文件写入失败，{} 字节未能保存，缺失于文件偏移 {:#x} 处", loss.bytes, loss.offset);
    return formatString("Error saving file: {} bytes could not be saved, missing at file offset {:#x}", loss.bytes,
                        loss.offset);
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
