// Every save and export that the user names a file for, done through its window as a user does,
// onto files that must not be written: a FIFO (read by nobody, or being read), a folder, a socket,
// a device, a capture piece of another open window, and a file that a run is writing. Each is refused with a message that names
// the file, the file is left as it was, and nothing blocks: a FIFO that a save would wait on is
// opened from here after a bound, so that a hang shows as a failure and not as a stuck suite.
#include "window_test_env.h"

#include "display/widgets/new_list_box.h"
#include "display/widgets/per_edit.h"
#include "engine/append_file.h"
#include "engine/app_folders.h"
#include "engine/endpoint_registry.h"
#include "tests/support/qt/context_menu.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/debug/dlg_data_compare.h"
#include "windows/debug_window.h"
#include "windows/flow/dialog_debug_flow.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace valkyn {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Opens a FIFO from both ends once a bound has passed without the case ending, reads what comes
// until nothing more comes, and closes it again: an open that waits on the FIFO goes on then, a
// reader meets the end of the data and a writer an error (SIGPIPE is ignored meanwhile), so the
// case fails on what it checks instead of hanging.
class FifoGuard {
public:
    explicit FifoGuard(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { run(); })
    {
        previous_ = std::signal(SIGPIPE, SIG_IGN);
    }
    ~FifoGuard()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        std::signal(SIGPIPE, previous_);
    }
    bool stepped() const { return stepped_.load(); }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; }))
            return;
        stepped_ = true;
        const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        char buffer[65536];
        for (int quiet = 0; quiet < 50 && !done_;) {
            quiet = ::read(fd, buffer, sizeof buffer) > 0 ? 0 : quiet + 1;
            wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
        }
        ::close(fd);
    }

    fs::path fifo_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> stepped_{false};
    void (*previous_)(int) = SIG_DFL;
    std::thread thread_;
};

class UnixSocket {
public:
    explicit UnixSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~UnixSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

class SaveTargetTest : public WindowTestEnv {
protected:
    void TearDown() override
    {
        windows_.clear();
        WindowTestEnv::TearDown();
    }

    template <class W>
    W* keep(std::unique_ptr<W> window)
    {
        if constexpr (requires { window->initialClientSize(); })
            window->resize(window->initialClientSize());
        EXPECT_TRUE(showActive(*window));
        W* w = window.get();
        windows_.push_back(std::unique_ptr<QWidget>(window.release()));
        return w;
    }
    DebugWindowArgs argsFor(int index, const QString& captureName)
    {
        SelectedEndpoints = {index};
        DebugWindowArgs args;
        args.title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        args.captureFolderName = captureName;
        return args;
    }
    CDialogDebugOUT* openOut(const QString& captureName)
    {
        return keep(std::make_unique<CDialogDebugOUT>(nullptr, argsFor(indexOf(0x01), captureName)));
    }
    CDialogDebugIN* openIn() { return keep(std::make_unique<CDialogDebugIN>(nullptr, argsFor(indexOf(0x81), {}))); }
    CDlgDataCompare* openLoopTest() { return keep(std::make_unique<CDlgDataCompare>()); }
    CDialogDebugWndRWFlow* openFlow()
    {
        DebugWindowArgs args;
        args.title = QStringLiteral("批量收发");
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        return keep(std::unique_ptr<CDialogDebugWndRWFlow>(
            static_cast<CDialogDebugWndRWFlow*>(CreateDebugWindow(kDebugWindowFlow, nullptr, args))));
    }
    static void clickBox(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

    // An OUT window that has sent `bytes` (letters) as text: its record's piece holds them.
    CDialogDebugOUT* outWindowThatSent(const Bytes& bytes, const QString& captureName)
    {
        CDialogDebugOUT* w = openOut(captureName);
        retype(findWidget<QPlainTextEdit>(w->sendPanel(), "textEdit"),
               QString::fromLatin1(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        QTest::mouseClick(findWidget<QPushButton>(w->sendPanel(), "sendButton"), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] {
            w->record()->Refresh();
            return w->record()->SentShown() >= bytes.size();
        }));
        return w;
    }
    static std::string onlyPiece(CDialogDebugOUT* w)
    {
        std::vector<std::string> pieces;
        w->record()->GetCaptureFiles(pieces, false);
        EXPECT_EQ(pieces.size(), 1u);
        return pieces.empty() ? std::string() : pieces[0];
    }
    std::string otherWindowsPiece(const Bytes& bytes)
    {
        return onlyPiece(outWindowThatSent(bytes, QStringLiteral("other")));
    }

    std::vector<std::unique_ptr<QWidget>> windows_;
};

// A save as the user does it: `target` is the file the save writes (the name the user gives may
// differ, as the receive panel adds ".txt" to it).
struct SaveKind {
    const char* name;
    const char* suffix; // what the target's name ends in, so that the save writes it under that name
    std::function<void(const fs::path& target)> save;
};

// A file that must not be written, made at `target`; `intact` tells afterwards that it was not.
struct TargetKind {
    const char* name;
    const char* what; // how the message names its kind
    std::function<std::function<bool()>(const fs::path& target)> make;
};

TEST_F(SaveTargetTest, EverySaveRefusesWhatItMustNotWriteAndNamesIt)
{
    const Bytes captured = pattern(300, 4);
    Bytes text = captured;
    for (auto& b : text)
        b = static_cast<std::uint8_t>('a' + b % 26);
    const std::string piece = otherWindowsPiece(text);
    ASSERT_FALSE(piece.empty());
    ASSERT_TRUE(readFile(piece) == text);

    const std::vector<SaveKind> saves = {
        {"the OUT window's record save", ".txt",
         [this](const fs::path& target) {
             CDialogDebugOUT* w = openOut(QStringLiteral("out"));
             doubles.files.answers = {QString::fromStdString(target.string())};
             QTest::mouseClick(w->saveButton(), Qt::LeftButton);
         }},
        {"the receive panel's save", ".txt",
         [this](const fs::path& target) {
             CDialogDebugIN* w = openIn();
             fs::path chosen = target;
             chosen.replace_extension();
             doubles.files.answers = {QString::fromStdString(chosen.string())};
             QTest::mouseClick(findWidget<QPushButton>(w->receivePanel(), "saveButton"), Qt::LeftButton);
         }},
        {"the real-time save path", ".txt",
         [this](const fs::path& target) {
             CDialogDebugIN* w = openIn();
             doubles.files.answers = {QString::fromStdString(target.string())};
             auto* box = findWidget<QCheckBox>(w->receivePanel(), "realTimeSaveBox");
             clickBox(box);
             EXPECT_FALSE(box->isChecked()) << "the box stays ticked on a refused path";
             EXPECT_TRUE(w->receivePanel()->realTimeSavePath().empty());
         }},
        {"the log export", ".log",
         [this](const fs::path& target) {
             CDlgDataCompare* w = openLoopTest();
             w->AppendLog("line");
             doubles.files.answers = {QString::fromStdString(target.string())};
             QWidget* rows = w->logList()->viewport();
             pickFromContextMenu(rows, rows->rect().center(), QStringLiteral("导出"));
         }},
        {"the flow export", ".ini",
         [this](const fs::path& target) {
             CDialogDebugWndRWFlow* w = openFlow();
             doubles.files.answers = {QString::fromStdString(target.string())};
             QWidget* rows = findWidget<CECListCtrl>(w->taskPanel(), "taskList")->viewport();
             pickFromContextMenu(rows, rows->rect().center(), QStringLiteral("导出"));
         }},
        {"the loop test's received-data file", ".bin",
         [this](const fs::path& target) {
             CDlgDataCompare* w = openLoopTest();
             const QString before = w->rxEdit()->text();
             doubles.files.answers = {QString::fromStdString(target.string())};
             w->rxBrowseButton()->click();
             EXPECT_EQ(w->rxEdit()->text(), before) << "the refused file became the received-data file";
         }},
    };
    // A file that a run of `writer` has open and goes on writing after the save.
    const auto runWriting = [&](FileWriter writer) {
        return [&, writer](const fs::path& target) -> std::function<bool()> {
            auto run = std::make_shared<AppendFile>(16);
            if (!run->open(utf8ToWide(target.string()), writer) || !run->append(captured.data(), 100) || !run->flush())
                return {};
            return [&, target, run] {
                const bool appended = run->append(captured.data() + 100, 100) && run->flush();
                run->close();
                return appended && readFile(target) == Bytes(captured.begin(), captured.begin() + 200);
            };
        };
    };
    const std::vector<TargetKind> targets = {
        {"a FIFO nobody reads", "是管道 (FIFO)",
         [](const fs::path& target) -> std::function<bool()> {
             if (::mkfifo(target.c_str(), 0666) != 0)
                 return {};
             return [target] { return fs::is_fifo(target); };
         }},
        {"a FIFO being read", "是管道 (FIFO)",
         [](const fs::path& target) -> std::function<bool()> {
             if (::mkfifo(target.c_str(), 0666) != 0)
                 return {};
             auto reader = std::make_shared<int>(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             // A writer that came and went would show as a hang-up: the reader's end of file.
             return [target, reader] {
                 pollfd events{*reader, POLLIN, 0};
                 const bool nothing = ::poll(&events, 1, 0) == 0;
                 ::close(*reader);
                 return nothing && fs::is_fifo(target);
             };
         }},
        {"a folder", "是文件夹",
         [](const fs::path& target) -> std::function<bool()> {
             if (!fs::create_directory(target))
                 return {};
             return [target] { return fs::is_directory(target) && fs::is_empty(target); };
         }},
        {"a socket", "是套接字",
         [](const fs::path& target) -> std::function<bool()> {
             auto socket = std::make_shared<UnixSocket>(target);
             if (!socket->bound())
                 return {};
             return [target, socket] { return fs::is_socket(target); };
         }},
        {"a device", "是设备文件",
         [](const fs::path& target) -> std::function<bool()> {
             fs::create_symlink("/dev/null", target);
             return [] { return fs::is_character_file("/dev/null"); };
         }},
        {"another open window's capture piece", "是一个打开的窗口的采集数据文件",
         [&](const fs::path& target) -> std::function<bool()> {
             fs::create_symlink(piece, target);
             return [&] { return readFile(piece) == text; };
         }},
        // As a real-time save or the loop test keeps it: emptied under the run, the run's next
        // write would land behind a hole of zeros. The message names the run that writes it.
        {"a file a real-time save is writing", "正在被实时保存写入", runWriting(FileWriter::RealTimeSave)},
        {"the loop test's received-data file", "正在被端点测试写入接收的数据", runWriting(FileWriter::LoopTest)},
    };

    int n = 0;
    for (const SaveKind& save : saves) {
        for (const TargetKind& kind : targets) {
            SCOPED_TRACE(std::string(save.name) + " onto " + kind.name);
            const fs::path target = dir / ("target" + std::to_string(n++) + save.suffix);
            const auto intact = kind.make(target);
            ASSERT_TRUE(intact) << "could not make " << kind.name;
            doubles.boxes.messages.clear();
            doubles.files.replaceQuestions.clear();
            log.clear();
            {
                FifoGuard guard(target);
                save.save(target);
                EXPECT_FALSE(guard.stepped()) << "the save waited on the FIFO";
            }
            // Refused before anything is asked: the dialog asked about replacing nothing, and the
            // refusal is the only box.
            EXPECT_EQ(doubles.files.replaceQuestions, QStringList{});
            EXPECT_EQ(doubles.boxes.texts(),
                      QStringList{QStringLiteral("%1 %2，不能作为保存目标。\n请另选文件名。")
                                      .arg(QString::fromStdString(target.string()), QString::fromUtf8(kind.what))});
            EXPECT_TRUE(intact());
            // The windows of this case go; the other window and its capture stay.
            while (windows_.size() > 1)
                windows_.pop_back();
        }
    }
}

// A save that adds a suffix to the typed name (or writes it by a rule of its own) asks about the
// file that it writes, and about that one only. The typed name is a FIFO, as it was found: it is
// neither asked about nor touched, and the file written beside it is replaced after the question.
TEST_F(SaveTargetTest, TheReplaceQuestionNamesTheFileThatIsWritten)
{
    struct Case {
        const char* name;
        const char* written; // the file the save writes for the typed name "fifo"
        // Saves onto the typed name; the result tells whether it went to `written`.
        std::function<std::function<bool()>(const fs::path& typed, const fs::path& written)> save;
    };
    const Bytes old = {'o', 'l', 'd'};
    const auto contains = [](const fs::path& file, const char* text) {
        const Bytes b = readFile(file);
        return std::string(b.begin(), b.end()).find(text) != std::string::npos;
    };
    const auto path = [](const fs::path& p) { return QString::fromStdString(p.string()); };
    const std::vector<Case> cases = {
        {"the receive panel's save", "fifo.txt",
         [&](const fs::path& typed, const fs::path& written) -> std::function<bool()> {
             CDialogDebugIN* w = openIn();
             doubles.files.answers = {path(typed)};
             QTest::mouseClick(findWidget<QPushButton>(w->receivePanel(), "saveButton"), Qt::LeftButton);
             return [&, written] { return fs::is_regular_file(written) && readFile(written) != old; };
         }},
        {"the real-time save's box", "fifo.txt",
         [&](const fs::path& typed, const fs::path& written) -> std::function<bool()> {
             CDialogDebugIN* w = openIn();
             doubles.files.answers = {path(typed)};
             clickBox(findWidget<QCheckBox>(w->receivePanel(), "realTimeSaveBox"));
             return [w, written] { return w->receivePanel()->realTimeSavePath() == utf8ToWide(written.string()); };
         }},
        {"the real-time save's ... button", "fifo.txt",
         [&](const fs::path& typed, const fs::path& written) -> std::function<bool()> {
             CDialogDebugIN* w = openIn();
             doubles.files.answers = {path(typed.parent_path() / "first"), path(typed)};
             clickBox(findWidget<QCheckBox>(w->receivePanel(), "realTimeSaveBox"));
             QTest::mouseClick(findWidget<QToolButton>(w->receivePanel(), "browseButton"), Qt::LeftButton);
             return [w, written] { return w->receivePanel()->realTimeSavePath() == utf8ToWide(written.string()); };
         }},
        {"the log export", "fifo.log",
         [&](const fs::path& typed, const fs::path& written) -> std::function<bool()> {
             CDlgDataCompare* w = openLoopTest();
             w->AppendLog("exported line");
             doubles.files.answers = {path(typed)};
             QWidget* rows = w->logList()->viewport();
             pickFromContextMenu(rows, rows->rect().center(), QStringLiteral("导出"));
             return [&, written] { return contains(written, "exported line"); };
         }},
        {"the flow export", "fifo.INI",
         [&](const fs::path& typed, const fs::path& written) -> std::function<bool()> {
             CDialogDebugWndRWFlow* w = openFlow();
             doubles.files.answers = {path(typed)};
             QWidget* rows = findWidget<CECListCtrl>(w->taskPanel(), "taskList")->viewport();
             pickFromContextMenu(rows, rows->rect().center(), QStringLiteral("导出"));
             return [&, written] { return contains(written, "MutiStringCnt"); };
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("question" + std::to_string(n++));
        fs::create_directory(folder);
        const fs::path typed = folder / "fifo";
        const fs::path written = folder / c.written;
        ASSERT_EQ(::mkfifo(typed.c_str(), 0666), 0);
        std::ofstream(written) << "old";
        doubles.files.replaceQuestions.clear();
        doubles.boxes.messages.clear();
        std::function<bool()> wrote;
        {
            FifoGuard guard(typed);
            wrote = c.save(typed, written);
            EXPECT_FALSE(guard.stepped()) << "the save waited on the FIFO";
        }
        // Asked by the file dialog or by the save itself, answered yes.
        QStringList asked = doubles.files.replaceQuestions;
        asked << doubles.boxes.texts();
        const QString name = path(written);
        EXPECT_TRUE(asked == QStringList{name} || asked == QStringList{QStringLiteral("%1 已存在。\n要替换它吗？").arg(name)})
            << asked.join(QStringLiteral(" | ")).toStdString();
        EXPECT_TRUE(wrote());
        EXPECT_TRUE(fs::is_fifo(typed));
        windows_.clear();
    }
}

// The OUT window's record save onto a file that it may write: a file that exists is asked about in
// the window's language, by the save and not by the dialog, and an answer of no keeps it as it was;
// a new file is asked about by nobody. (What it must not write it refuses unasked, above.)
TEST_F(SaveTargetTest, TheOutWindowsSaveAsksAboutAFileThatExistsInTheWindowsLanguage)
{
    Bytes text(300, 'r');
    CDialogDebugOUT* w = outWindowThatSent(text, QStringLiteral("out"));
    ASSERT_FALSE(onlyPiece(w).empty());
    struct Case {
        const char* name;
        bool exists;
        bool chinese;
        ui::MsgResult answer;
        const char* question; // asked about the file, if asked
    };
    const Case cases[] = {
        {"replaced", true, true, ui::MsgResult::Yes, "%1 已存在。\n要替换它吗？"},
        {"kept", true, true, ui::MsgResult::No, "%1 已存在。\n要替换它吗？"},
        {"replaced, in English", true, false, ui::MsgResult::Yes, "%1 already exists.\nDo you want to replace it?"},
        {"a new file", false, true, ui::MsgResult::Yes, nullptr},
    };
    const Bytes old = {'o', 'l', 'd'};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path chosen = dir / ("saved" + std::to_string(n++) + ".txt");
        if (c.exists)
            std::ofstream(chosen) << "old";
        doubles.boxes.messages.clear();
        doubles.boxes.answers = {c.answer};
        doubles.files.replaceQuestions.clear();
        doubles.files.answers = {QString::fromStdString(chosen.string())};
        bIsChinese = c.chinese;
        QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        bIsChinese = true;
        EXPECT_EQ(doubles.files.replaceQuestions, QStringList{});
        EXPECT_EQ(doubles.boxes.texts(), c.question ? QStringList{QString::fromUtf8(c.question)
                                                                      .arg(QString::fromStdString(chosen.string()))}
                                                    : QStringList{});
        EXPECT_TRUE(readFile(chosen) == (c.answer == ui::MsgResult::Yes ? text : old));
    }
}

// Under the piece's own name too, and in English.
TEST_F(SaveTargetTest, TheOutWindowsSaveOntoAnotherWindowsPieceKeepsThatCapture)
{
    const Bytes text(200, 'k');
    const std::string piece = otherWindowsPiece(text);
    ASSERT_FALSE(piece.empty());
    CDialogDebugOUT* w = openOut(QStringLiteral("out"));
    bIsChinese = false;
    doubles.files.answers = {QString::fromStdString(piece)};
    QTest::mouseClick(w->saveButton(), Qt::LeftButton);
    bIsChinese = true;
    EXPECT_EQ(doubles.boxes.texts(),
              QStringList{QStringLiteral("%1 holds the capture of an open window and cannot be the target of the "
                                         "save.\nPlease choose another name.")
                              .arg(QString::fromStdString(piece))});
    EXPECT_TRUE(readFile(piece) == text);
}

// The refusal boxes of a FIFO and of another window's capture piece, in both languages, rendered as
// the program shows them; written when VALKYN_SCREENSHOT_DIR names a folder, to look at them.
class SaveRefusalScreenshot : public SaveTargetTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override
    {
        bIsChinese = true;
        SaveTargetTest::TearDown();
    }
    // Shows the box as the program does and writes its picture under `name`.
    void shoot(const ui::RecordedMessage& shown, QMessageBox::StandardButtons buttons, QWidget* parent,
               const char* name)
    {
        QMessageBox box(QMessageBox::Warning, shown.caption, shown.text, buttons, parent);
        box.show();
        QCoreApplication::processEvents();
        const QPixmap shot = box.grab();
        ASSERT_FALSE(shot.isNull());
        const QString folder = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            EXPECT_TRUE(shot.save(folder + QLatin1Char('/') + QString::fromLatin1(name) +
                                  (GetParam() ? QStringLiteral("_zh.png") : QStringLiteral("_en.png"))));
        }
    }
};

TEST_P(SaveRefusalScreenshot, TheRefusalsOfAFifoAndOfAnotherWindowsCapture)
{
    const std::string piece = otherWindowsPiece(Bytes(64, 'p'));
    ASSERT_FALSE(piece.empty());
    const fs::path fifo = dir / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    bIsChinese = GetParam();
    CDialogDebugOUT* w = openOut(QStringLiteral("out"));
    for (const auto& [target, name] :
         {std::pair{fifo.string(), "save_refused_fifo"}, std::pair{piece, "save_refused_capture_piece"}}) {
        doubles.boxes.messages.clear();
        doubles.files.answers = {QString::fromStdString(target)};
        {
            FifoGuard guard(fifo);
            QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        }
        ASSERT_EQ(doubles.boxes.messages.size(), 1u) << name;
        const ui::RecordedMessage& shown = doubles.boxes.messages[0];
        EXPECT_EQ(shown.icon, ui::MsgIcon::Warning);
        EXPECT_TRUE(shown.text.startsWith(QString::fromStdString(target))) << shown.text.toStdString();
        shoot(shown, QMessageBox::Ok, w, name);
    }
}

// The question of the OUT window's save about a file that exists, in the window's language.
TEST_P(SaveRefusalScreenshot, TheReplaceQuestionOfTheOutWindowsSave)
{
    CDialogDebugOUT* w = outWindowThatSent(Bytes(64, 'q'), QStringLiteral("out"));
    const fs::path chosen = dir / "saved.txt";
    std::ofstream(chosen) << "old";
    bIsChinese = GetParam();
    doubles.boxes.answers = {ui::MsgResult::No};
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    QTest::mouseClick(w->saveButton(), Qt::LeftButton);
    ASSERT_EQ(doubles.boxes.messages.size(), 1u);
    EXPECT_EQ(doubles.boxes.messages[0].buttons, ui::MsgButtons::YesNo);
    shoot(doubles.boxes.messages[0], QMessageBox::Yes | QMessageBox::No, w, "save_replace_question");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SaveRefusalScreenshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Chinese") : std::string("English"); });

} // namespace
} // namespace valkyn
