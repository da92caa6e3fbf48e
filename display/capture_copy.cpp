#include "display/capture_copy.h"

#include "platform/sys/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace valkyn {

namespace {


std::string errnoText(int code) { return std::strerror(code); }

// Returns 0 or the errno of the failure.
int copyAll(int from, int to)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            if (w == 0)
                return EIO;
            done += w;
        }
    }
}

} // namespace

std::string captureCopyTarget(const std::string& chosen, std::size_t piece, CaptureSaveRule rule)
{
    if (piece == 0)
        return rule == CaptureSaveRule::ReceivePanel ? chosen + ".txt" : chosen;
    return fmt::format("{}_{}.txt", chosen, piece);
}

CaptureCopyResult copyCapturePieces(const std::vector<std::string>& pieces, const std::string& chosen,
                                    CaptureSaveRule rule, const ReplaceQuestion& replace)
{
    CaptureCopyResult result;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string target = captureCopyTarget(chosen, k, rule);
        sys::UniqueFd source(::open(pieces[k].c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0) {
            result.failed.push_back({target, errnoText(errno)});
            continue;
        }
        // Never replacing is decided by the create call itself (O_EXCL), so a file that appears
        // meanwhile is not overwritten either.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC
            | (rule == CaptureSaveRule::ReceivePanel ? O_EXCL : O_TRUNC);
        int fd = ::open(target.c_str(), flags, 0666);
        if (fd < 0 && errno == EEXIST) {
            if (!replace || !replace(target)) {
                result.skipped.push_back(target);
                continue;
            }
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        }
        sys::UniqueFd out(fd);
        if (out.get() < 0) {
            result.failed.push_back({target, errnoText(errno)});
            continue;
        }
        int error = copyAll(source.get(), out.get());
        if (::close(out.release()) != 0 && error == 0)
            error = errno;
        if (error != 0)
            result.failed.push_back({target, errnoText(error)});
        else
            result.copied.push_back(target);
    }
    return result;
}

} // namespace valkyn
