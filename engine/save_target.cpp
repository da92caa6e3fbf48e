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

// What an open refused with ENXIO met: a FIFO that nobody reads, a socket, a device without its
// driver. The name is looked at again only to name the kind in the message; the refusal is
// already decided.
SaveRefusal kindBehindNoSuchDevice(const std::string& path)
{
    struct stat st {};
    const SaveRefusal kind = ::stat(path.c_str(), &st) == 0 ? refusalOfType(st.st_mode) : SaveRefusal::NotRegular;
    return kind == SaveRefusal::None ? SaveRefusal::NotRegular : kind;
}

} // namespace

SaveTarget SaveTarget::open(const std::string& path, int flags, mode_t mode)
{
    SaveTarget target;
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int code = errno;
        if (code == EISDIR)
            target.refusal_ = SaveRefusal::Folder;
        else if (code == ENXIO)
            target.refusal_ = kindBehindNoSuchDevice(path);
        else
            target.error_ = code;
        return target;
    }
    target.fd_ = sys::UniqueFd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        target.error_ = errno;
        target.close();
        return target;
    }
    target.id_ = fileIdOf(st);
    target.refusal_ = saveRefusalOf(st);
    if (target.refusal_ != SaveRefusal::None) {
        target.close();
        return target;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
        target.error_ = errno;
        target.close();
    }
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
    if (filesBeingWritten().contains(id))
        return SaveRefusal::BeingWritten;
    return SaveRefusal::None;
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
    }
    if (chinese)
        return formatString("{} {}，不能作为保存目标。\n请另选文件名。", path, what);
    return formatString("{} {} and cannot be the target of the save.\nPlease choose another name.", path, what);
}

} // namespace valkyn
