#include "display/capture_copy.h"

#include "platform/sys/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace valkyn {

namespace {


bool copyAll(int from, int to)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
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
                                    CaptureSaveRule rule)
{
    CaptureCopyResult result;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string target = captureCopyTarget(chosen, k, rule);
        sys::UniqueFd source(::open(pieces[k].c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0) {
            result.failed.push_back(target);
            continue;
        }
        // Never replacing is decided by the create call itself (O_EXCL), so a file that appears
        // meanwhile is not overwritten either.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC
            | (rule == CaptureSaveRule::ReceivePanel ? O_EXCL : O_TRUNC);
        sys::UniqueFd out(::open(target.c_str(), flags, 0666));
        if (out.get() < 0) {
            if (errno == EEXIST)
                result.skipped.push_back(target);
            else
                result.failed.push_back(target);
            continue;
        }
        const bool ok = copyAll(source.get(), out.get());
        if (::close(out.release()) != 0 || !ok)
            result.failed.push_back(target);
        else
            result.copied.push_back(target);
    }
    return result;
}

} // namespace valkyn
