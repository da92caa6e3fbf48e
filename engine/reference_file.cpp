/*
 * Opens a nonempty file for reading, keeps its descriptor and the size seen at open, and serves
 * reads at any offset with pread, so calls share no file position.
 */
#include "engine/reference_file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/append_file.h"
#include "platform/sys/last_error.h"

namespace valkyn {

std::unique_ptr<ReferenceFile> ReferenceFile::open(const std::u16string& path, Error& error)
{
    error = Error::None;
    const int fd = openForReading(path);
    if (fd < 0) {
        error = Error::Open;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        sys::setLastError(errno);
        ::close(fd);
        error = Error::Open;
        return nullptr;
    }
    if (st.st_size <= 0) {
        ::close(fd);
        error = Error::Empty;
        return nullptr;
    }
    return std::unique_ptr<ReferenceFile>(new ReferenceFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

ReferenceFile::~ReferenceFile()
{
    ::close(fd_);
}

bool ReferenceFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count) {
        // A short read continues from where it stopped. A return of 0 means the file ended before
        // count bytes were read, and is reported as EIO.
        const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sys::setLastError(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace valkyn
