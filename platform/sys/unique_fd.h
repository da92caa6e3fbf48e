#pragma once
// Owns a POSIX file descriptor and closes it on every path.
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace valkyn::sys {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { close(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; the errno of a failing close, else 0.
    int close()
    {
        if (fd_ < 0)
            return 0;
        return ::close(release()) != 0 ? errno : 0;
    }

private:
    int fd_ = -1;
};

} // namespace valkyn::sys
