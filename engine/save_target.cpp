#include "engine/save_target.h"

#include "engine/text_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace valkyn {

namespace {

SaveRefusal refusalOfType(mode_t mode)
{
    if (S_ISREG(mode))
        return SaveRefusal::None;
    if (S_ISDIR(mode))
        return SaveRefusal::Folder;
    if (S_ISFIFO(mode))
        return SaveRefusal::Fifo;
    if (S_ISSOCK(mode))
        return SaveRefusal::Socket;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return SaveRefusal::Device;
    return SaveRefusal::NotRegular;
}

// Opens the file that a descriptor of it (an O_PATH one) stands for, whatever its name leads to by
// now: the kernel's link of the descriptor goes to the file itself.
int reopen(int pathFd, int flags)
{
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    return ::open(self.c_str(), flags);
}

} // namespace

SaveTarget SaveTarget::open(const std::string& path, int flags, mode_t mode)
{
    SaveTarget target;
    const bool truncate = (flags & O_TRUNC) != 0;
    const bool exclusive = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
    const int access = (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NONBLOCK)) | O_NOCTTY | O_CLOEXEC;
    sys::UniqueFd fd;
    // Reads what the descriptor stands for into the target; false when it cannot be written.
    const auto decide = [&target](int descriptor) {
        struct stat st {};
        if (::fstat(descriptor, &st) != 0) {
            target.error_ = errno;
            return false;
        }
        target.id_ = fileIdOf(st);
        target.refusal_ = saveRefusalOf(st);
        return target.refusal_ == SaveRefusal::None;
    };
    // Two rounds: a name that appears between the look-up and the create is looked up once more.
    for (int round = 0; round < 2 && fd.get() < 0; ++round) {
        // The look-up opens nothing: a FIFO's reader sees no writer come and go, a device's driver is
        // not called, a terminal does not become the controlling one.
        const sys::UniqueFd found(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (found.get() >= 0) {
            if (!decide(found.get()))
                return target;
            if (exclusive) {
                target.error_ = EEXIST;
                return target;
            }
            fd = sys::UniqueFd(reopen(found.get(), access));
            if (fd.get() < 0) {
                target.error_ = errno;
                return target;
            }
            break;
        }
        if (errno != ENOENT || (flags & O_CREAT) == 0) {
            target.error_ = errno;
            return target;
        }
        // Nothing of that name: what O_EXCL creates is a new regular file and nothing else.
        fd = sys::UniqueFd(::open(path.c_str(), access | O_CREAT | O_EXCL, mode));
        if (fd.get() < 0 && (errno != EEXIST || exclusive)) {
            target.error_ = errno;
            return target;
        }
    }
    if (fd.get() < 0) {
        // Still nothing to look up, and yet a name that exists: a link to a missing file, which the
        // open creates. Opened without blocking, as the name may lead to anything by now; the
        // descriptor decides.
        fd = sys::UniqueFd(::open(path.c_str(), access | O_CREAT | O_NONBLOCK, mode));
        const int status = fd.get() < 0 ? -1 : ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
            target.error_ = errno;
            return target;
        }
    }
    if (!decide(fd.get()))
        return target;
    if (truncate && ::ftruncate(fd.get(), 0) != 0) {
        target.error_ = errno;
        return target;
    }
    target.fd_ = std::move(fd);
    return target;
}

SaveRefusal saveRefusalOf(const struct stat& st)
{
    const SaveRefusal kind = refusalOfType(st.st_mode);
    if (kind != SaveRefusal::None)
        return kind;
    const FileId id = fileIdOf(st);
    if (capturePieces().contains(id))
        return SaveRefusal::CapturePiece;
    return writerRefusalOf(id);
}

SaveRefusal writerRefusalOf(FileId id)
{
    const std::optional<FileWriter> writer = writerOf(id);
    if (!writer)
        return SaveRefusal::None;
    return *writer == FileWriter::LoopTest ? SaveRefusal::BeingWrittenByLoopTest : SaveRefusal::BeingWritten;
}

SaveRefusal checkSaveTarget(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? saveRefusalOf(st) : SaveRefusal::None;
}

std::u16string saveRefusalText(const std::string& path, SaveRefusal refusal, bool chinese)
{
    const char* what = "";
    switch (refusal) {
    case SaveRefusal::None: return {};
    case SaveRefusal::Folder: what = chinese ? "是文件夹" : "is a folder"; break;
    case SaveRefusal::Fifo: what = chinese ? "是管道 (FIFO)" : "is a FIFO (named pipe)"; break;
    case SaveRefusal::Socket: what = chinese ? "是套接字" : "is a socket"; break;
    case SaveRefusal::Device: what = chinese ? "是设备文件" : "is a device"; break;
    case SaveRefusal::NotRegular: what = chinese ? "不是普通文件" : "is not a regular file"; break;
    case SaveRefusal::CapturePiece:
        what = chinese ? "是一个打开的窗口的采集数据文件" : "holds the capture of an open window";
        break;
    case SaveRefusal::BeingWritten:
        what = chinese ? "正在被实时保存写入" : "is being written by a real-time save";
        break;
    case SaveRefusal::BeingWrittenByLoopTest:
        what = chinese ? "正在被端点测试写入接收的数据"
                       : "is being written by the Data Compare test with the data it receives";
        break;
    }
    if (chinese)
        return formatString("{} {}，不能作为保存目标。\n请另选文件名。", path, what);
    return formatString("{} {} and cannot be the target of the save.\nPlease choose another name.", path, what);
}

} // namespace valkyn
