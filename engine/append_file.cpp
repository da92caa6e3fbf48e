#include "engine/append_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "engine/text_utils.h"
#include "platform/sys/last_error.h"

namespace valkyn {

bool AppendFile::open(const std::u16string& path)
{
    close();
    const std::string name = wideToUtf8(path);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        sys::setLastError(errno);
        return false;
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
        sys::setLastError(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    batch_.clear();
    batch_.reserve(batchBytes_);
    return true;
}

bool AppendFile::append(const std::uint8_t* bytes, std::size_t count)
{
    if (fd_ < 0)
        return false;
    batch_.insert(batch_.end(), bytes, bytes + count);
    if (batch_.size() >= batchBytes_)
        return flush();
    return true;
}

bool AppendFile::flush()
{
    if (fd_ < 0)
        return false;
    std::size_t done = 0;
    while (done < batch_.size()) {
        const ssize_t n = ::write(fd_, batch_.data() + done, batch_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sys::setLastError(n < 0 ? errno : EIO);
            batch_.clear();
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    batch_.clear();
    return true;
}

void AppendFile::close()
{
    if (fd_ < 0)
        return;
    flush();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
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
