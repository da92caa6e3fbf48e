#include "display/capture_copy.h"

#include "engine/save_target.h"
#include "platform/sys/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace valkyn {

namespace {

std::string errnoText(int code)
{
    return std::strerror(code);
}

// The file a name leads to (through links); none when there is none.
std::optional<struct stat> statOfPath(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// Why writing to this file would destroy data, if so: it is one of the pieces the save reads, or a
// run is writing it. (What no save may write at all is refused by its type and by being a capture
// piece, saveRefusalOf.)
std::optional<CaptureCopyRefusal> conflict(const std::string& target, FileId id, const std::vector<FileId>& sources)
{
    if (std::find(sources.begin(), sources.end(), id) != sources.end())
        return CaptureCopyRefusal{target, CaptureCopyRefusal::Reason::ReadsFrom};
    if (const SaveRefusal writer = writerRefusalOf(id); writer != SaveRefusal::None)
        return CaptureCopyRefusal{target, CaptureCopyRefusal::Reason::BeingWritten, writer};
    return std::nullopt;
}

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
    std::vector<FileId> sources;
    for (const std::string& piece : pieces)
        if (const auto st = statOfPath(piece))
            sources.push_back(fileIdOf(*st));
    // Every target is looked at before the first one is written, so that a refused save changes
    // nothing. The open below decides again on its own descriptor: the names may change meanwhile.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string target = captureCopyTarget(chosen, k, rule);
        if (const auto st = statOfPath(target)) {
            auto refusal = conflict(target, fileIdOf(*st), sources);
            if (const SaveRefusal kind = saveRefusalOf(*st); !refusal && kind != SaveRefusal::None)
                refusal = CaptureCopyRefusal{target, CaptureCopyRefusal::Reason::Unsuitable, kind};
            if (refusal) {
                result.refused = std::move(refusal);
                return result;
            }
        }
    }
    // The OUT window's save asks about the chosen name only now, with every target known to be one
    // that it may write: nothing it refuses is asked about.
    struct stat named {};
    if (rule == CaptureSaveRule::OutWindow && replace && !pieces.empty() && ::lstat(chosen.c_str(), &named) == 0 &&
        !replace(chosen)) {
        result.skipped.push_back(chosen);
        return result;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string target = captureCopyTarget(chosen, k, rule);
        sys::UniqueFd source(::open(pieces[k].c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0) {
            result.failed.push_back({target, errnoText(errno)});
            continue;
        }
        // Never replacing is decided by the create call itself (O_EXCL), so a file that appears
        // meanwhile is not overwritten either. A file that is replaced is emptied only once the
        // open descriptor shows that it is none of the files above (the name may have changed
        // since they were looked at).
        const int flags = O_WRONLY | O_CREAT | (rule == CaptureSaveRule::ReceivePanel ? O_EXCL : 0);
        SaveTarget out = SaveTarget::open(target, flags);
        if (!out.isOpen() && out.error() == EEXIST) {
            if (!replace || !replace(target)) {
                result.skipped.push_back(target);
                continue;
            }
            out = SaveTarget::open(target, O_WRONLY | O_CREAT);
        }
        if (out.refusal() != SaveRefusal::None) {
            result.refused = CaptureCopyRefusal{target, CaptureCopyRefusal::Reason::Unsuitable, out.refusal()};
            return result;
        }
        if (!out.isOpen()) {
            result.failed.push_back({target, errnoText(out.error())});
            continue;
        }
        if (auto refusal = conflict(target, out.id(), sources)) {
            result.refused = std::move(refusal);
            return result;
        }
        int error = ::ftruncate(out.fd(), 0) != 0 ? errno : 0;
        if (error == 0)
            error = copyAll(source.get(), out.fd());
        if (const int closed = out.close(); closed != 0 && error == 0)
            error = closed;
        if (error != 0)
            result.failed.push_back({target, errnoText(error)});
        else
            result.copied.push_back(target);
    }
    return result;
}

} // namespace valkyn
