/*
 * Drives a shown CPerEdit through its public calls and real Qt events. Covered are received and
 * sent packets, the text, hex and log modes, selection and copy, mouse drags and keys, the scroll
 * thumb with its auto-scroll notice, Ctrl+wheel zoom, the disk-space guard, keyword highlighting
 * and appends from several threads during painting. The fixture gives each control its own
 * temporary directory as capture root, a monospace font and a 600×300 window. It waits until the
 * window is exposed, so that layout-dependent values such as VisibleLines and BytesPerRow are set
 * before a test reads them. Many tests check one rule from different sides: shown lines and copied
 * text come from the captured bytes, not from packet borders or wrapping.
 */
#include "display/widgets/per_edit.h"

#include "settings/setting_info.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the text into the keyword's fixed text buffer. The colour is passed as a number whose
// lowest byte is red, as the test of keyword spans shows.
HighlightKeyword keyword(const std::string& text, std::uint32_t colour)
{
    HighlightKeyword k;
    std::copy(text.begin(), text.end(), k.text);
    k.colour = colour;
    return k;
}

struct PerEditFixture : ::testing::Test {
    void SetUp() override
    {
        edit = std::make_unique<CPerEdit>(QString::fromStdString(dir.path().string()), QStringLiteral("cap"));
        edit->SetDisplayFont(makeDisplayFont(QStringLiteral("monospace"), -14));
        // Sets the colours the painting code uses. The fixture then sizes and shows the control,
        // so every test starts with a laid-out viewport.
        edit->SetDataColors(Qt::darkGreen, Qt::black);
        edit->resize(600, 300);
        edit->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(edit.get()));
        QApplication::processEvents();
    }

    void append(const std::string& s, bool rx = true)
    {
        edit->AppendData(reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size()), rx);
    }

    test::TempDir dir{"valkyn-per-edit"};
    std::unique_ptr<CPerEdit> edit;
};

TEST_F(PerEditFixture, CaptureFolderIsInsideTheDirectory)
{
    const std::filesystem::path folder(edit->CaptureFolder());
    // The capture folder sits two levels below the temporary directory and exists as soon as the
    // control is built.
    EXPECT_EQ(folder.parent_path().parent_path(), dir.path());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    append("abc");
    std::vector<std::string> files;
    // Appended bytes go straight into a single capture file, which holds exactly "abc".
    edit->GetCaptureFiles(files, true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::TempDir::readFile(files[0]), "abc");
    // Destroying the control removes its capture folder.
    edit.reset();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the capture lives as long as its control";
}

TEST_F(PerEditFixture, EmptyControlHasNoLinesAndIgnoresScrollsAndClicks)
{
    EXPECT_EQ(edit->LineCount(), 0u);
    EXPECT_EQ(edit->LastColumn(), 0u);
    // On an empty control, a scroll step, a click and a paint must leave the top line at 0, create
    // no selection and produce no lines.
    edit->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    edit->Refresh();
    QImage image(edit->viewport()->size(), QImage::Format_RGB32);
    edit->viewport()->render(&image);
    EXPECT_EQ(edit->TopLine(), 0u);
    EXPECT_FALSE(edit->HasSelection());
    EXPECT_TRUE(edit->SelectionText().isEmpty());
    EXPECT_TRUE(edit->ShownLines(0, 10).empty());
}

TEST_F(PerEditFixture, HexRowsComeFromTheReceivedBytes)
{
    edit->SetLogMode(false);
    edit->SetTextMode(false);
    const int perRow = edit->BytesPerRow();
    ASSERT_GE(perRow, 2);
    std::string data;
    for (int i = 0; i < 1000; ++i)
        data += char(i % 251);
    // Packets of odd sizes: rows must not follow packet borders.
    for (std::size_t at = 0; at < data.size(); at += 37)
        append(data.substr(at, 37));
    // Rows round up. For example, at 16 bytes per row, 1000 bytes give 63 rows and a last column
    // of 8.
    const std::uint64_t rows = (1000 + perRow - 1) / perRow;
    EXPECT_EQ(edit->LineCount(), rows);
    EXPECT_EQ(edit->LastColumn(), 1000 % perRow == 0 ? std::uint64_t(perRow) : 1000 % perRow);
    for (std::uint64_t r : {std::uint64_t(0), rows / 2, rows - 1}) {
        // ShownLines takes an inclusive range, so (r, r) returns exactly one line.
        const auto lines = edit->ShownLines(r, r);
        ASSERT_EQ(lines.size(), 1u);
        const std::string expect = data.substr(std::size_t(r) * std::size_t(perRow), std::size_t(perRow));
        EXPECT_EQ(std::string(lines[0].bytes.begin(), lines[0].bytes.end()), expect) << "row " << r;
    }
    // A copy of rows 1 to 2 is their bytes as hexadecimal pairs.
    edit->SetSelection({1, 0}, {2, 2});
    const QString text = edit->SelectionText();
    // The selection covers all of row 1 plus two bytes of row 2, at three characters ("XX ") per
    // byte.
    EXPECT_EQ(text.size(), (perRow + 2) * 3);
    // The copy starts at the first byte of row 1, which is at offset perRow of the data.
    EXPECT_TRUE(text.startsWith(QString::asprintf("%02X ", static_cast<unsigned char>(data[std::size_t(perRow)]))));
}

TEST_F(PerEditFixture, SentPacketsShowOnlyInLogMode)
{
    // Outside log mode, sent packets are neither counted nor shown. ReceivedShown counts only the
    // 10 bytes of the two received packets.
    edit->SetLogMode(false);
    append("in-1\n");
    append("out\n", false);
    append("in-2\n");
    EXPECT_EQ(edit->SentShown(), 0u);
    EXPECT_EQ(edit->ReceivedShown(), 10u);
    std::string shown;
    for (const auto& l : edit->ShownLines(0, 100))
        shown.append(l.bytes.begin(), l.bytes.end());
    EXPECT_EQ(shown.find("out"), std::string::npos);

    // In log mode the sent packet appears between the two received ones, in the order the packets
    // arrived, and its line has rx set to false.
    edit->SetLogMode(true);
    std::vector<std::string> lines;
    std::vector<bool> rx;
    for (const auto& l : edit->ShownLines(0, 100)) {
        if (l.bytes.empty())
            continue; // the empty line behind a packet's line break
        lines.emplace_back(l.bytes.begin(), l.bytes.end());
        rx.push_back(l.rx);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(0, 3), "out") << "arrival order";
    EXPECT_FALSE(rx[1]);
}

TEST_F(PerEditFixture, TimestampPrefixNeverShowsCom)
{
    edit->SetTimestampFormat(true, true, true, true);
    edit->SetDisplayFont(makeDisplayFont(QStringLiteral("monospace"), -14));
    append("x");
    const auto lines = edit->ShownLines(0, 0);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].prefix.has_value());
    EXPECT_EQ(lines[0].prefix->find("COM"), std::string::npos) << *lines[0].prefix;
    // The expected length comes from a sample string of the same shape, so only the prefix's
    // length is checked, not the clock value.
    EXPECT_EQ(lines[0].prefix->size(), std::string("2024-05-01 13:45:09.123").size());
}

TEST_F(PerEditFixture, CopyAcrossWrappedLinesGivesTheBytesAsReceived)
{
    edit->SetLogMode(false);
    std::string packet;
    for (int i = 0; i < 400; ++i)
        packet += char('a' + i % 26);
    // The packet arrives in two pieces, and 400 characters at 600 pixels wrap to at least three
    // lines.
    append(packet.substr(0, 150));
    append(packet.substr(150));
    ASSERT_GE(edit->LineCount(), 3u) << "the packet wraps";
    // A column far past the end of a line clamps to that line's end, so the selection covers the
    // whole packet.
    edit->SetSelection({0, 0}, {edit->LineCount() - 1, 100000});
    EXPECT_EQ(edit->SelectionText().toStdString(), packet);

    // Starting inside the first line and ending inside the second.
    edit->SetSelection({0, 5}, {1, 3});
    const std::string part = edit->SelectionText().toStdString();
    const auto first = edit->ShownLines(0, 0);
    EXPECT_EQ(part, packet.substr(5, first[0].bytes.size() - 5 + 3));
}

TEST_F(PerEditFixture, MouseDragSelectsToTheEndOfTheData)
{
    edit->SetLogMode(false);
    std::string packet;
    for (int i = 0; i < 250; ++i)
        packet += char('A' + i % 26);
    append(packet);
    edit->Refresh();
    QWidget* vp = edit->viewport();
    // Builds mouse events by hand and sends them straight to the viewport, so the test sets which
    // buttons are held during each move.
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(at), vp->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(vp, &e);
    };
    send(QEvent::MouseButtonPress, {1, 1}, Qt::LeftButton);
    EXPECT_FALSE(edit->HasSelection()) << "a press without a drag selects nothing";
    send(QEvent::MouseMove, {40, 2}, Qt::LeftButton);
    // A drag that ends below the last line extends the selection to the end of the data.
    send(QEvent::MouseMove, {5, vp->height() - 2}, Qt::LeftButton); // below the last line
    send(QEvent::MouseButtonRelease, {5, vp->height() - 2}, Qt::NoButton);
    ASSERT_TRUE(edit->HasSelection());
    EXPECT_EQ(edit->SelectionText().toStdString(), packet);

    QTest::keyClick(edit.get(), Qt::Key_Backspace);
    EXPECT_FALSE(edit->HasSelection()) << "Backspace collapses the selection";
}

// The display takes Tab and Shift+Tab as its own keys: the focus stays, even with a widget to go to.
TEST(PerEditKeys, TabKeepsTheFocus)
{
    // The control sits in a window with a line edit after it, so Tab would move the focus if the
    // control did not take the key itself.
    test::TempDir dir{"valkyn-per-edit"};
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new CPerEdit(QString::fromStdString(dir.path().string()), QStringLiteral("cap"), &window);
    auto* after = new QLineEdit(&window);
    layout->addWidget(edit);
    layout->addWidget(after);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    edit->setFocus();
    ASSERT_TRUE(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_TRUE(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(edit->hasFocus());
}

TEST_F(PerEditFixture, CopyDecodesWithTheEncoding)
{
    edit->SetLogMode(false);
    // Selection columns count shown characters. The two-byte character is column 0 and 'z' is
    // column 1, so ending at column 2 copies both.
    append("\xB0\xA1z"); // GBK
    edit->SetSelection({0, 0}, {0, 2});
    EXPECT_EQ(edit->SelectionText(), QStringLiteral("啊z"));
    // Encoding 1 decodes UTF-8. ClearData afterwards starts a fresh capture for the UTF-8 bytes.
    edit->SetEncoding(1);
    edit->ClearData();
    append("\xE5\x95\x8A!");
    edit->SetSelection({0, 0}, {0, 2});
    EXPECT_EQ(edit->SelectionText(), QStringLiteral("啊!"));
}

TEST_F(PerEditFixture, ThumbDragSendsTheAutoScrollNotice)
{
    edit->SetLogMode(false);
    for (int i = 0; i < 200; ++i)
        append("line\n");
    edit->Refresh();
    QScrollBar* bar = edit->verticalScrollBar();
    ASSERT_TRUE(bar->isEnabled());
    // One notice comes for each thumb move while the slider is held. Its first argument is 0 here
    // and its second argument tells whether the thumb is at the end.
    QSignalSpy spy(edit.get(), &CPerEdit::setCheckRequested);
    bar->setSliderDown(true);
    bar->setSliderPosition(bar->maximum() / 2);
    bar->setSliderPosition(bar->maximum());
    bar->setSliderDown(false);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0][0].toInt(), 0);
    EXPECT_FALSE(spy[0][1].toBool());
    EXPECT_TRUE(spy[1][1].toBool()) << "the thumb reached the end";
    EXPECT_TRUE(edit->AutoScroll());
    bar->setSliderDown(true);
    // Dragging the thumb back to the top turns auto-scroll off and leaves the top line at 0.
    bar->setSliderPosition(0);
    bar->setSliderDown(false);
    EXPECT_FALSE(spy.back()[1].toBool());
    EXPECT_FALSE(edit->AutoScroll());
    EXPECT_EQ(edit->TopLine(), 0u);
}

TEST_F(PerEditFixture, AutoScrollFollowsTheEnd)
{
    edit->SetLogMode(false);
    for (int i = 0; i < 300; ++i)
        append("line\n");
    edit->Refresh();
    // With auto-scroll on, the top line follows the end at LineCount − VisibleLines + 1, which is
    // the bar's maximum.
    EXPECT_EQ(edit->TopLine(), edit->LineCount() - std::uint64_t(edit->VisibleLines()) + 1);
    // With auto-scroll off and the bar at the top, new lines must not move the view.
    edit->SetAutoScroll(false);
    edit->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    for (int i = 0; i < 10; ++i)
        append("more\n");
    edit->Refresh();
    EXPECT_EQ(edit->TopLine(), 0u);
}

TEST_F(PerEditFixture, CtrlWheelZoomStopsAtTheLimits)
{
    edit->activateWindow();
    edit->setFocus();
    // Ctrl+wheel events need an active window with the control focused.
    ASSERT_TRUE(QTest::qWaitForWindowActive(edit.get()));
    ASSERT_TRUE(edit->hasFocus());
    const auto wheel = [&](int delta) {
        QWheelEvent e(QPointF(10, 10), edit->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(edit->viewport(), &e);
    };
    // The global font size is saved here and restored at the end, so other tests see the original
    // size.
    const std::int32_t saved = AppSettings.PersonalSetting.FontSize;
    struct Case {
        std::int32_t from;
        int delta;
        std::int32_t to;
    };
    // FontSize is a negative pixel size. A wheel step of +120 makes the font one pixel larger (−14
    // to −15) and −120 one pixel smaller (−14 to −13). The size stops at −28 and −1.
    const Case cases[] = {{-14, 120, -15}, {-14, -120, -13}, {-28, 120, -28}, {-1, -120, -1}, {-2, -120, -1}};
    for (const Case& c : cases) {
        AppSettings.PersonalSetting.FontSize = c.from;
        wheel(c.delta);
        EXPECT_EQ(AppSettings.PersonalSetting.FontSize, c.to) << c.from << " " << c.delta;
        // The display font's pixel size is the setting with its sign flipped.
        EXPECT_EQ(edit->DisplayFont().pixelSize(), -c.to);
    }
    AppSettings.PersonalSetting.FontSize = saved;
}

// Pairs a free-space reply (nullopt for a failed query) with whether the guard should then report
// the disk full.
struct DiskCase {
    std::optional<std::uint64_t> free;
    bool full;
};

TEST_F(PerEditFixture, DiskGuardStopsAndResumesCapture)
{
    std::string asked;
    std::optional<std::uint64_t> free = 5000;
    // The replacement query records the folder it was asked about and returns whatever free holds
    // at that moment.
    edit->SetFreeSpaceFunction([&](const std::string& folder) {
        asked = folder;
        return free;
    });
    edit->SetStopLimitFunction([] { return std::uint64_t(1000); });
    QSignalSpy spy(edit.get(), &CPerEdit::stopDisplayRequested);
    edit->SetLogMode(false);

    // The disk counts as full at or below the 1000-byte stop limit. A failed query keeps the
    // previous state: it stays full after 999 and stays not full after 1001.
    const DiskCase cases[] = {
        {5000, false},        {1001, false}, {1000, true},          {999, true},
        {std::nullopt, true}, {1001, false}, {std::nullopt, false},
    };
    std::uint64_t stored = 0;
    int notices = 0;
    for (const DiskCase& c : cases) {
        free = c.free;
        edit->CheckDiskSpace();
        EXPECT_EQ(edit->DiskFull(), c.full) << (c.free ? std::to_string(*c.free) : "failed");
        // A stop notice is expected for each check that reports full with a known amount. Both
        // 1000 and 999 send one, and a failed query sends none.
        if (c.free && c.full)
            ++notices;
        append("12345");
        // Packets appended while the disk is full are dropped. Four checks are not full, so 20
        // bytes are stored.
        if (!c.full)
            stored += 5;
        EXPECT_EQ(edit->ReceivedShown(), stored);
    }
    EXPECT_EQ(asked, edit->CaptureFolder()) << "the guard watches the control's own folder";
    EXPECT_EQ(spy.count(), notices);

    // Packets dropped while full never come back, whatever mode is shown.
    edit->SetLogMode(true);
    std::vector<std::string> files;
    edit->GetCaptureFiles(files, true);
    ASSERT_EQ(files.size(), 1u);
    // Even after switching to log mode, the capture file holds only the stored bytes.
    EXPECT_EQ(test::TempDir::readFile(files[0]).size(), stored);
}

TEST_F(PerEditFixture, ClearDataResetsCaptureAndHighlighter)
{
    edit->SetLogMode(false);
    edit->SetHighlightKeywords({keyword("abc", 0x0000FF)});
    append("xxab");
    ASSERT_EQ(edit->Highlighter().entries().size(), 1u);
    // After "xxab" the highlighter holds a partial match of two characters, waiting for the next
    // bytes.
    EXPECT_EQ(edit->Highlighter().entries()[0].partial, 2);
    edit->ClearData();
    EXPECT_EQ(edit->LineCount(), 0u);
    EXPECT_EQ(edit->ReceivedShown(), 0u);
    EXPECT_EQ(edit->Highlighter().entries()[0].partial, 0) << "a partial match does not reach into the new capture";
    // "czz" would finish "abc" if the old partial match had survived ClearData.
    append("czz");
    EXPECT_TRUE(edit->Highlighter().entries()[0].matches.empty());
    const auto lines = edit->ShownLines(0, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].keywords.empty());
}

TEST_F(PerEditFixture, KeywordSpansInTextAndHexRows)
{
    edit->SetLogMode(false);
    edit->SetHighlightKeywords({keyword("needle", 0x0000FF)});
    append("hay needle hay");
    auto lines = edit->ShownLines(0, 0);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].keywords.size(), 1u);
    // Keyword spans are inclusive columns: "needle" covers columns 4 through 9.
    EXPECT_EQ(lines[0].keywords[0].first, 4u);
    EXPECT_EQ(lines[0].keywords[0].last, 9u);
    // The number 0x0000FF gives pure red, so the lowest byte of the colour is red.
    EXPECT_EQ(lines[0].keywords[0].colour, QColor(255, 0, 0));

    edit->SetTextMode(false);
    const int perRow = edit->BytesPerRow();
    edit->ClearData();
    // The keyword straddles the border of rows 0 and 1.
    append(std::string(std::size_t(perRow - 2), '.') + "needle");
    lines = edit->ShownLines(0, 1);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].keywords.size(), 1u);
    // In hex mode the span splits at the row border. It covers the last two columns of row 0 and
    // columns 0–3 of row 1.
    EXPECT_EQ(lines[0].keywords[0].first, std::uint64_t(perRow - 2));
    EXPECT_EQ(lines[0].keywords[0].last, std::uint64_t(perRow - 1));
    ASSERT_EQ(lines[1].keywords.size(), 1u);
    EXPECT_EQ(lines[1].keywords[0].first, 0u);
    EXPECT_EQ(lines[1].keywords[0].last, 3u);
}

TEST_F(PerEditFixture, AppendFromFourThreadsWhilePainting)
{
    // Four writer threads call AppendData directly while the GUI thread refreshes, renders and
    // processes events.
    edit->SetHighlightKeywords({keyword("KEY", 0x00FF00)});
    constexpr int kThreads = 4;
    constexpr int kPackets = 400;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPackets; ++i) {
                const std::string s = "t" + std::to_string(t) + " KEY packet " + std::to_string(i) + "\n";
                edit->AppendData(reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size()),
                                 (i % 3) != 0);
            }
            --running;
        });
    }
    QImage image(edit->viewport()->size(), QImage::Format_RGB32);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int paints = 0;
    // Painting goes on until every writer has finished and at least three paints have happened.
    // The 60-second deadline bounds the loop.
    while ((running.load() > 0 || paints < 3) && std::chrono::steady_clock::now() < deadline) {
        edit->Refresh();
        edit->viewport()->render(&image);
        QApplication::processEvents();
        ++paints;
    }
    for (auto& th : threads)
        th.join();
    ASSERT_EQ(running.load(), 0);
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    // The expected byte counts are rebuilt from the same packet texts, split between received and
    // sent in the same way.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPackets; ++i) {
            const std::size_t n = ("t" + std::to_string(t) + " KEY packet " + std::to_string(i) + "\n").size();
            ((i % 3) != 0 ? rx : tx) += n;
        }
    EXPECT_EQ(edit->ReceivedShown(), rx);
    EXPECT_EQ(edit->SentShown(), tx);
    // Each packet ends with '\n', so there are at least as many lines as packets.
    EXPECT_GE(edit->LineCount(), std::uint64_t(kThreads * kPackets));
    // Every line that painting shows is a whole packet of one writer.
    edit->Refresh();
    // Each non-empty line near the top must start with a writer's "t" and hold exactly one KEY
    // span. This shows that packets from different threads never mix within a line.
    for (const auto& line : edit->ShownLines(edit->TopLine(), edit->TopLine() + 20)) {
        const std::string s(line.bytes.begin(), line.bytes.end());
        if (s.empty())
            continue; // the empty line behind a packet's line break
        EXPECT_EQ(s.rfind("t", 0), 0u) << s;
        EXPECT_EQ(line.keywords.size(), 1u) << s;
    }
}

TEST_F(PerEditFixture, LargeSelectionIsCappedAndLogged)
{
    test::RecordingLogReceiver log;
    edit->SetLogMode(false);
    const std::string block(60000, 'x');
    // The blocks add up to more than kCopyLimitBytes by over one block.
    const std::size_t blocks = kCopyLimitBytes / block.size() + 2;
    for (std::size_t i = 0; i < blocks; ++i)
        append(block);
    edit->SetSelection({0, 0}, {edit->LineCount() - 1, 1u << 30});
    const QString text = edit->SelectionText();
    // The copy is cut to exactly kCopyLimitBytes characters, and the last log text names the
    // limit.
    EXPECT_EQ(std::size_t(text.size()), kCopyLimitBytes);
    ASSERT_FALSE(log.texts().empty());
    EXPECT_NE(log.lastText().find(std::to_string(kCopyLimitBytes)), std::string::npos) << log.lastText();
}

} // namespace
} // namespace valkyn
