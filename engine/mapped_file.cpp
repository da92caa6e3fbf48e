/*
 * Maps a whole nonempty file read-only and private, then closes the descriptor. The MappedFile
 * owns the mapping and unmaps it in its destructor, so data() stays valid for the object's
 * lifetime.
 */
#include "engine/mapped_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/append_file.h"
#include "platform/sys/last_error.h"

namespace valkyn {

std::unique_ptr<MappedFile> MappedFile::map(const std::u16string& path, Error& error)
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
    // An empty file is refused before mmap, which cannot map zero bytes.
    if (st.st_size <= 0) {
        ::close(fd);
        error = Error::Empty;
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // This can only fail where size_t is narrower than the file size.
    if (size > SIZE_MAX) {
        ::close(fd);
        error = Error::TooLarge;
        return nullptr;
    }
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close, which could change it; ENOMEM from mmap is reported as
    // TooLarge.
    const int mapErrno = errno;
    ::close(fd); // the mapping keeps the file referenced
    if (view == MAP_FAILED) {
        sys::setLastError(mapErrno);
        error = mapErrno == ENOMEM ? Error::TooLarge : Error::Map;
        return nullptr;
    }
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(view), size));
}

MappedFile::~MappedFile()
{
    ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
}

} // namespace valkyn
