#include "display/capture_copy.h"

#include "engine/append_file.h"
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

// A file whatever its name: device and inode.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The file a name leads to (through links); none when there is none.
std::optional<FileId> idOfPath(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return idOf(st);
}

// Why writing to this file would destroy data, if it would.
std::optional<CaptureCopyRefusal::Reason> conflict(const FileId& target, const std::vector<FileId>& sources)
{
    if (std::find(sources.begin(), sources.end(), target) != sources.end())
        return CaptureCopyRefusal::Reason::ReadsFrom;
    if (AppendFile::isBeingWritten(target.device, target.inode))
        return CaptureCopyRefusal::Reason::BeingWritten;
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
        if (const auto id = idOfPath(piece))
            sources.push_back(*id);
    // Every target is looked at before the first one is written, so that a refused save changes
    // nothing.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const std::string target = captureCopyTarget(chosen, k, rule);
        if (const auto id = idOfPath(target)) {
            if (const auto reason = conflict(*id, sources)) {
                result.refused = CaptureCopyRefusal{target, *reason};
                return result;
            }
        }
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
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (rule == CaptureSaveRule::ReceivePanel ? O_EXCL : 0);
        int fd = ::open(target.c_str(), flags, 0666);
        if (fd < 0 && errno == EEXIST) {
            if (!replace || !replace(target)) {
                result.skipped.push_back(target);
                continue;
            }
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        }
        sys::UniqueFd out(fd);
        if (out.get() < 0) {
            result.failed.push_back({target, errnoText(errno)});
            continue;
        }
        struct stat st {};
        if (::fstat(out.get(), &st) != 0) {
            result.failed.push_back({target, errnoText(errno)});
            continue;
        }
        if (const auto reason = conflict(idOf(st), sources)) {
            result.refused = CaptureCopyRefusal{target, *reason};
            return result;
        }
        // Only a regular file has a length to cut (O_TRUNC passes over anything else as well).
        int error = S_ISREG(st.st_mode) && ::ftruncate(out.get(), 0) != 0 ? errno : 0;
        if (error == 0)
            error = copyAll(source.get(), out.get());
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
