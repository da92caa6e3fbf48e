// Opening the file a save names, by what the name leads to: the ways a name may lead to a regular
// file (a new one, through a link, through a link to a file not yet there), with what each flag
// asks of it, and what a refusal leaves alone.
#include "engine/save_target.h"

#include "engine/append_file.h"
#include "engine/text_utils.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace valkyn {
namespace {

namespace fs = std::filesystem;

struct OpenCase {
    const char* label;
    std::function<void(const test::TempDir&)> prepare; // makes what the name "target" leads to
    int flags;
    bool opened;
    int error;       // of a failed open
    const char* file; // the file that holds the data afterwards, relative to the folder
    const char* data; // what it holds: "old" kept, "new" written behind a truncation, "oldnew" appended
};

TEST(SaveTarget, OpensWhatTheNameLeadsToAsTheFlagsAsk)
{
    const auto old = [](const test::TempDir& dir) { dir.writeFile("real", "old"); };
    const auto link = [](const test::TempDir& dir) {
        dir.writeFile("real", "old");
        fs::create_symlink("real", dir / "target");
    };
    const auto oldHere = [](const test::TempDir& dir) { dir.writeFile("target", "old"); };
    const OpenCase cases[] = {
        {"a new file", [](const test::TempDir&) {}, O_WRONLY | O_CREAT, true, 0, "target", "new"},
        {"a new file, exclusively", [](const test::TempDir&) {}, O_WRONLY | O_CREAT | O_EXCL, true, 0, "target", "new"},
        {"no file and no create", [](const test::TempDir&) {}, O_WRONLY, false, ENOENT, "target", nullptr},
        {"an existing file, truncated", oldHere, O_WRONLY | O_CREAT | O_TRUNC, true, 0, "target", "new"},
        {"an existing file, appended to", oldHere, O_WRONLY | O_APPEND, true, 0, "target", "oldnew"},
        {"an existing file, exclusively", oldHere, O_WRONLY | O_CREAT | O_EXCL, false, EEXIST, "target", "old"},
        {"a link to a file, truncated", link, O_WRONLY | O_TRUNC, true, 0, "real", "new"},
        {"a link to a file not yet there", [](const test::TempDir& dir) { fs::create_symlink("real", dir / "target"); },
         O_WRONLY | O_CREAT, true, 0, "real", "new"},
        {"a link to a link to a file not yet there",
         [](const test::TempDir& dir) {
             fs::create_symlink("middle", dir / "target");
             fs::create_symlink("real", dir / "middle");
         },
         O_WRONLY | O_CREAT, true, 0, "real", "new"},
        {"a link to a file in a missing folder",
         [](const test::TempDir& dir) { fs::create_symlink("none/real", dir / "target"); }, O_WRONLY | O_CREAT, false,
         ENOENT, "none/real", nullptr},
        {"a link to a file not yet there, exclusively",
         [](const test::TempDir& dir) { fs::create_symlink("real", dir / "target"); }, O_WRONLY | O_CREAT | O_EXCL,
         false, EEXIST, "real", nullptr},
        {"a link to a file, read", link, O_RDONLY, true, 0, "real", "old"},
        {"a file that cannot be written", [old](const test::TempDir& dir) {
             old(dir);
             fs::rename(dir / "real", dir / "target");
             fs::permissions(dir / "target", fs::perms::owner_read);
         }, O_WRONLY | O_TRUNC, false, EACCES, "target", "old"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir("valkyn-save-target");
        c.prepare(dir);
        if (::geteuid() == 0 && c.error == EACCES)
            continue; // the superuser writes any file
        SaveTarget target = SaveTarget::open((dir / "target").string(), c.flags);
        EXPECT_EQ(target.isOpen(), c.opened);
        EXPECT_EQ(target.error(), c.error);
        EXPECT_EQ(target.refusal(), SaveRefusal::None);
        if (target.isOpen() && (c.flags & O_ACCMODE) != O_RDONLY) {
            EXPECT_EQ(::write(target.fd(), "new", 3), 3);
        }
        EXPECT_EQ(target.close(), 0);
        if (c.data)
            EXPECT_EQ(test::TempDir::readFile(dir / c.file), c.data);
        else
            EXPECT_FALSE(fs::exists(dir / c.file));
    }
}

// A FIFO is decided on without being opened: its reader sees no writer come and go (an end of
// file), and a folder keeps its place.
TEST(SaveTarget, RefusesWithoutOpening)
{
    test::TempDir dir("valkyn-save-target");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_EXCL}) {
        const SaveTarget target = SaveTarget::open(fifo.string(), flags);
        EXPECT_FALSE(target.isOpen());
        EXPECT_EQ(target.refusal(), SaveRefusal::Fifo);
    }
    pollfd events{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&events, 1, 0), 0) << "the reader saw a writer: " << events.revents;
    ::close(reader);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(SaveTarget::open((dir / "folder").string(), O_WRONLY | O_CREAT).refusal(), SaveRefusal::Folder);
}

// Whether a FIFO's reader has seen a writer come (and go): a hang-up, or data.
bool sawAWriter(int reader)
{
    pollfd events{reader, POLLIN, 0};
    return ::poll(&events, 1, 0) != 0;
}

// A name that leads elsewhere between the look-up and the open (the file renamed away and a FIFO
// renamed in its place, with a reader on it): what is opened is the file that was decided on, and
// not what the name leads to by then.
TEST(SaveTarget, OpensTheFileItDecidedOnWhateverTheNameLeadsToByThen)
{
    struct Case {
        const char* label;
        std::function<void(const test::TempDir&)> prepare; // makes what "target" leads to
        const char* file; // where it is once "target" is renamed to "moved"
    };
    const Case cases[] = {
        {"a file", [](const test::TempDir& dir) { dir.writeFile("target", "old"); }, "moved"},
        {"a link to a file",
         [](const test::TempDir& dir) {
             dir.writeFile("real", "old");
             fs::create_symlink("real", dir / "target");
         },
         "real"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir("valkyn-save-target");
        c.prepare(dir);
        const fs::path fifo = dir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        bool swapped = false;
        SaveTarget target;
        {
            const auto swap = [&](const std::string&, bool found) {
                if (!found || swapped)
                    return;
                swapped = true;
                fs::rename(dir / "target", dir / "moved");
                fs::rename(fifo, dir / "target");
            };
            const SaveTarget::LookUpSeam::Scoped hook(SaveTarget::betweenLookUpAndOpen(), swap);
            target = SaveTarget::open((dir / "target").string(), O_WRONLY | O_CREAT | O_TRUNC);
        }
        ASSERT_TRUE(swapped);
        EXPECT_TRUE(target.isOpen());
        EXPECT_EQ(target.refusal(), SaveRefusal::None);
        if (target.isOpen()) {
            EXPECT_EQ(::write(target.fd(), "new", 3), 3);
        }
        target.close();
        EXPECT_EQ(test::TempDir::readFile(dir / c.file), "new");
        EXPECT_FALSE(sawAWriter(reader)) << "the FIFO put in the file's place was opened";
        ::close(reader);
    }
}

// A FIFO that appears at the target of a link to a file not yet there, after the first, the
// second or the third look-up that finds nothing (as from a program renaming files there in a
// loop): whenever it comes, the open decides on it from a look-up and refuses it unopened, so that
// its reader sees no writer come and go. An open that created the file before it came has a new
// regular file at the link's target.
TEST(SaveTarget, AFifoAppearingAtAMissingLinkTargetIsRefusedUnopened)
{
    for (const int after : {1, 2, 3}) {
        SCOPED_TRACE(after);
        test::TempDir dir("valkyn-save-target");
        const fs::path real = dir / "real";
        const fs::path name = dir / "target";
        fs::create_symlink("real", name);
        int emptyLookUps = 0;
        int reader = -1;
        SaveTarget target;
        {
            const auto makeFifo = [&](const std::string&, bool found) {
                if (found || ++emptyLookUps != after)
                    return;
                if (::mkfifo(real.c_str(), 0666) == 0)
                    reader = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            };
            const SaveTarget::LookUpSeam::Scoped hook(SaveTarget::betweenLookUpAndOpen(), makeFifo);
            target = SaveTarget::open(name.string(), O_WRONLY | O_CREAT | O_TRUNC);
        }
        if (emptyLookUps < after) {
            // Created before the FIFO would have come.
            EXPECT_TRUE(target.isOpen());
            EXPECT_TRUE(fs::is_regular_file(real));
            continue;
        }
        ASSERT_GE(reader, 0);
        EXPECT_FALSE(target.isOpen());
        EXPECT_EQ(target.refusal(), SaveRefusal::Fifo);
        EXPECT_EQ(wideToUtf8(saveRefusalText(name.string(), target.refusal(), true)),
                  name.string() + " 是管道 (FIFO)，不能作为保存目标。\n请另选文件名。");
        EXPECT_FALSE(sawAWriter(reader)) << "the FIFO was opened";
        EXPECT_TRUE(fs::is_fifo(real));
        ::close(reader);
    }
}

// A file a run of this process is writing is refused, and the refusal names that run: a real-time
// save, or the loop test writing its received data. Once the run lets go, the file may be written.
TEST(SaveTarget, AFileARunWritesIsRefusedNamingTheRun)
{
    struct Case {
        FileWriter writer;
        SaveRefusal refusal;
        const char* chinese;
        const char* english;
    };
    const Case cases[] = {
        {FileWriter::RealTimeSave, SaveRefusal::BeingWritten, "正在被实时保存写入",
         "is being written by a real-time save"},
        {FileWriter::LoopTest, SaveRefusal::BeingWrittenByLoopTest, "正在被端点测试写入接收的数据",
         "is being written by the Data Compare test with the data it receives"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        test::TempDir dir("valkyn-save-target");
        const std::string path = dir.writeFile("run.bin", "data").string();
        {
            AppendFile run(16);
            ASSERT_TRUE(run.open(utf8ToWide(path), c.writer));
            EXPECT_EQ(checkSaveTarget(path), c.refusal);
            const SaveTarget target = SaveTarget::open(path, O_WRONLY | O_CREAT | O_TRUNC);
            EXPECT_FALSE(target.isOpen());
            EXPECT_EQ(target.refusal(), c.refusal);
            EXPECT_EQ(wideToUtf8(saveRefusalText(path, c.refusal, true)),
                      path + " " + c.chinese + "，不能作为保存目标。\n请另选文件名。");
            EXPECT_EQ(wideToUtf8(saveRefusalText(path, c.refusal, false)),
                      path + " " + c.english + " and cannot be the target of the save.\nPlease choose another name.");
            // A second run may not write it either: its open is refused as busy.
            AppendFile second(16);
            EXPECT_FALSE(second.open(utf8ToWide(path)));
        }
        EXPECT_EQ(checkSaveTarget(path), SaveRefusal::None);
        EXPECT_EQ(test::TempDir::readFile(path), "data");
    }
}

} // namespace
} // namespace valkyn
