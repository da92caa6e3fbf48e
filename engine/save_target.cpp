#include "engine/save_target.h"

#include "engine/text_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>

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

// Rounds of look-up and create before an open gives up: each follows one link to a file not yet
// there, or looks again at a name that something took meanwhile. As many as the system follows
// links in one look-up.
constexpr int kRounds = 40;

// Where a link of this name leads, read from the link itself, and taken from the link's folder
// when relative; nothing when the name is no link (by now) or the link cannot be read.
std::optional<std::string> missingLinkTarget(const std::string& name)
{
    const sys::UniqueFd link(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(link.get(), "", text, sizeof text);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
        return std::nullopt;
    return (std::filesystem::path(name).parent_path() / std::string(text, static_cast<std::size_t>(length))).string();
}

} // namespace

SaveTarget::LookUpSeam& SaveTarget::betweenLookUpAndOpen()
{
    static LookUpSeam seam;
    return seam;
}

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
    // Where the name leads so far: the name itself, then the target of each link to a file not yet
    // there. Every round looks it up and opens what it found, or creates it; nothing is opened by a
    // name that was not looked up just before, so what the name leads to is always decided on first.
    std::string name = path;
    for (int round = 0; round < kRounds && fd.get() < 0; ++round) {
        // The look-up opens nothing: a FIFO's reader sees no writer come and go, a device's driver is
        // not called, a terminal does not become the controlling one.
        const sys::UniqueFd found(::open(name.c_str(), O_PATH | O_CLOEXEC));
        if (found.get() >= 0) {
            if (!decide(found.get()))
                return target;
            if (exclusive) {
                target.error_ = EEXIST;
                return target;
            }
            betweenLookUpAndOpen().reach(name, true);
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
        betweenLookUpAndOpen().reach(name, false);
        // Nothing there: what O_EXCL creates is a new regular file and nothing else, and it opens
        // nothing that is there by now, nor follows a link.
        fd = sys::UniqueFd(::open(name.c_str(), access | O_CREAT | O_EXCL, mode));
        if (fd.get() >= 0)
            break;
        if (errno != EEXIST || exclusive) {
            target.error_ = errno;
            return target;
        }
        // The name is taken: by a link to a file not yet there, whose target the next round looks
        // up and creates, or by a file that came since the look-up, which the next round decides on.
        if (std::optional<std::string> next = missingLinkTarget(name))
            name = std::move(*next);
    }
    if (fd.get() < 0) {
        // The name kept changing under the open, or the links lead on and on.
        target.error_ = ELOOP;
        return target;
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
