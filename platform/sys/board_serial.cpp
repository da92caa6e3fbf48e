/*
 * Reads the first line of small plain files, the board serial and the machine identifier, below a
 * root folder that tests may change. The root sits in a function-local static guarded by a mutex;
 * the argument-less readers copy it under the lock and read outside it, so a concurrent
 * setBoardSerialRoot changes only later reads.
 */
#include "platform/sys/board_serial.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace valkyn::sys {

namespace {

// Guards every read and write of configuredRoot().
std::mutex rootMutex;
std::filesystem::path& configuredRoot()
{
    static std::filesystem::path root = "/";
    return root;
}

// DMI strings are short; anything beyond this is not a serial number.
constexpr std::size_t MaxSerialBytes = 1024;

// The first line of a small plain file, its line break removed; empty on any failure.
std::string readShortFile(const std::filesystem::path& file)
{
    // O_NONBLOCK keeps open from blocking on a FIFO placed at the path; fstat then rejects
    // anything that is not a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string serial;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One byte more than the limit, so an overlong file shows itself: 1025 bytes read leaves
        // have at 1025, above MaxSerialBytes, and the result stays empty.
        char buffer[MaxSerialBytes + 1];
        std::size_t have = 0;
        bool failed = false;
        while (have < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failed = true;
                break;
            }
            if (n == 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        if (!failed && have <= MaxSerialBytes) {
            serial.assign(buffer, have);
            // Removes every trailing CR and LF, so "abc\r\n" becomes "abc"; line breaks inside the
            // text are kept.
            while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r'))
                serial.pop_back();
        }
    }
    ::close(fd);
    return serial;
}

std::filesystem::path currentRoot()
{
    // The path is copied under the lock, so the caller reads without holding it.
    std::lock_guard lock(rootMutex);
    return configuredRoot();
}

} // namespace

std::string readBoardSerial(const std::filesystem::path& root)
{
    return readShortFile(root / "sys/class/dmi/id/board_serial");
}

std::string readMachineId(const std::filesystem::path& root)
{
    return readShortFile(root / "etc/machine-id");
}

std::string readBoardSerial()
{
    return readBoardSerial(currentRoot());
}

std::string readMachineId()
{
    return readMachineId(currentRoot());
}

void setBoardSerialRoot(const std::filesystem::path& root)
{
    std::lock_guard lock(rootMutex);
    // An empty root would turn "sys/class/..." into a path relative to the working folder; "/" is
    // used instead.
    configuredRoot() = root.empty() ? std::filesystem::path("/") : root;
}

} // namespace valkyn::sys
