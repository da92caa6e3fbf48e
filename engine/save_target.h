#pragma once
// Opening a file that the user named as the target of a save or an export.
//
// Only a regular file (or a new one) is written. Anything else is refused before a byte is
// written, without blocking and without being opened: a FIFO would hold the opening thread until
// something reads it (and its reader would see an end of file when a refused save let go of it), a
// device's open has effects of its own (a terminal, a watchdog), a socket is no file to keep, a
// folder cannot be written. The name is looked up into an O_PATH descriptor, which opens nothing,
// and decided on by its fstat; only a regular file is then opened, through that descriptor, so that
// nothing swapped in under the name meanwhile is opened in its place. The capture pieces of
// every open window are refused as well, since writing one would cut that window's capture, and so
// is every file that a run of this process is writing (a real-time save, the loop test's received
// data): emptied under it, the run's next write would leave a hole of zeros in front of its data.
#include "engine/file_id_registry.h"
#include "engine/seam.h"
#include "platform/sys/unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace valkyn {

// Why a named file cannot be a save target.
enum class SaveRefusal {
    None,
    Folder,
    Fifo,
    Socket,
    Device,
    NotRegular, // another kind of file that is not a regular one
    CapturePiece,
    BeingWritten,           // a real-time save of this process is writing it (engine/append_file.h)
    BeingWrittenByLoopTest, // the loop test is writing its received data to it
};

class SaveTarget {
public:
    // flags: O_WRONLY or O_RDWR with any of O_CREAT, O_EXCL, O_TRUNC, O_APPEND (or O_RDONLY, to read
    // what a save replaces by a rename). O_CREAT makes a new file with O_EXCL, so that what it opens
    // is a regular file; through a link to a file not yet there it is the link's target that is so
    // created, and what appears there meanwhile is looked up and decided on like any other file.
    // O_TRUNC empties the file only once it is known to be one that may be written, so a refused
    // file keeps every byte. A name that keeps changing under the open fails with ELOOP. Opening
    // /proc/self/fd needs /proc.
    static SaveTarget open(const std::string& path, int flags, mode_t mode = 0666);

    // Reached by open after each look-up of a name and the decision on what it found, right before
    // the open that follows: with the name looked up and whether something was there.
    using LookUpSeam = Seam<const std::string&, bool>;
    static LookUpSeam& betweenLookUpAndOpen();

    bool isOpen() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    // The descriptor is the caller's from now on.
    int release() { return fd_.release(); }
    // Closes; the errno of a failing close, else 0.
    int close() { return fd_.close(); }

    // Set when the file was refused; error() is 0 then.
    SaveRefusal refusal() const { return refusal_; }
    // The errno of an open that failed for another reason (EEXIST for O_EXCL on an existing file).
    int error() const { return error_; }
    // Of the open file.
    FileId id() const { return id_; }

private:
    sys::UniqueFd fd_;
    SaveRefusal refusal_ = SaveRefusal::None;
    int error_ = 0;
    FileId id_;
};

// Why a file of this status cannot be a save target, if it cannot: its type, its being a capture
// piece, or its being written by a run.
SaveRefusal saveRefusalOf(const struct stat& st);

// The refusal of a file that a run of this process writes, by who writes it; None when no run
// writes it.
SaveRefusal writerRefusalOf(FileId id);

// Whether the named file would be refused as a save target; a missing file would not. A look at the
// name only, which opens nothing: for a warning before a save, whose own open decides again.
SaveRefusal checkSaveTarget(const std::string& path);

// The message of a refusal, naming the file.
std::u16string saveRefusalText(const std::string& path, SaveRefusal refusal, bool chinese);

} // namespace valkyn
