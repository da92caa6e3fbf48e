// The large-data display before it has a size, at its edges (empty packets, the thumb near the end).
#include "display/widgets/per_edit.h"

#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace valkyn {
namespace {

// A fixture that builds the control without showing it, so tests can append data before any layout
// exists. show() gives it a size only when the test asks for it.
struct UnshownFixture : ::testing::Test {
    void SetUp() override
    {
        edit = std::make_unique<CPerEdit>(QString::fromStdString(dir.path().string()), QStringLiteral("cap"));
        edit->SetDisplayFont(makeDisplayFont(QStringLiteral("monospace"), -14));
    }
    // The resize comes before show(), so the first layout already has the requested width.
    // processEvents lets pending resize and paint events run before the test asserts.
    void show(int width, int height)
    {
        edit->resize(width, height);
        edit->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(edit.get()));
        QApplication::processEvents();
    }
    void append(const std::string& s, bool rx = true)
    {
        edit->AppendData(reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size()), rx);
    }
    // The selection ends at column 0 of the line one past the last, so it covers every line. The
    // copy then returns all captured bytes.
    std::string allText()
    {
        edit->SetSelection({0, 0}, {edit->LineCount(), 0});
        return edit->SelectionText().toStdString();
    }

    test::TempDir dir{"valkyn-per-edit-sizing"};
    std::unique_ptr<CPerEdit> edit;
};

TEST_F(UnshownFixture, LinesAppendedBeforeTheControlHasASizeWrapAtItsWidthOnceShown)
{
    edit->SetLogMode(false);
    std::string data;
    for (int i = 0; i < 10; ++i)
        data += "hello world\n";
    std::string longLine;
    for (int i = 0; i < 400; ++i)
        longLine += char('a' + i % 26);
    data += longLine;
    // Feeding 50-byte packets puts packet borders inside short lines and inside the long line.
    // Lines must follow the bytes, not the packets.
    for (std::size_t at = 0; at < data.size(); at += 50)
        append(data.substr(at, 50));
    // Without a width, a line is not broken at every character.
    EXPECT_EQ(edit->LineCount(), 11u);

    show(400, 200);
    const std::uint64_t wide = edit->LineCount();
    // The bound of 40 excludes a break at every character, which would give 10 + 400 lines.
    EXPECT_GT(wide, 11u) << "the long line wraps at the width the control got";
    EXPECT_LT(wide, 40u);
    // Wrapping changes only the layout, so copying everything still returns the exact bytes that
    // were appended.
    EXPECT_EQ(allText(), data);

    edit->resize(200, 200);
    QApplication::processEvents();
    EXPECT_GT(edit->LineCount(), wide) << "a narrower control lays the lines out again";
    EXPECT_EQ(allText(), data);
    // After the relayout at 200 pixels, no line is a single byte other than '\n', so the narrower
    // width still does not wrap at every character.
    for (const auto& line : edit->ShownLines(0, edit->LineCount()))
        EXPECT_TRUE(line.bytes.size() > 1 || line.bytes.empty() || line.bytes[0] == '\n');
}

TEST_F(UnshownFixture, EmptyPacketsInEveryMode)
{
    show(400, 200);
    struct Mode {
        bool text;
        bool log;
    };
    // Runs every combination of text mode and log mode.
    for (const Mode m : {Mode{true, true}, Mode{true, false}, Mode{false, true}, Mode{false, false}}) {
        edit->ClearData();
        edit->SetTextMode(m.text);
        edit->SetLogMode(m.log);
        // Packets of zero length with a null pointer, both received and sent, come before and
        // after real data.
        edit->AppendData(nullptr, 0, true);
        edit->AppendData(nullptr, 0, false);
        append("ab");
        edit->AppendData(nullptr, 0, true);
        edit->Refresh();
        QImage image(edit->viewport()->size(), QImage::Format_RGB32);
        // Rendering into an image runs the painting code with the empty packets present.
        edit->viewport()->render(&image);
        EXPECT_EQ(edit->ReceivedShown(), 2u) << m.text << m.log;
        EXPECT_GE(edit->LineCount(), 1u) << m.text << m.log;
        edit->SetSelection({0, 0}, {edit->LineCount(), 0});
        const std::string copied = edit->SelectionText().toStdString();
        // In text mode the copy is the bytes themselves. In hex mode each byte is copied as two
        // digits and a space.
        EXPECT_EQ(copied, m.text ? "ab" : "61 62 ") << m.text << m.log;
    }
}

TEST_F(UnshownFixture, ThumbWithinOneLineOfTheEndCountsAsTheEnd)
{
    show(400, 200);
    edit->SetLogMode(false);
    for (int i = 0; i < 100; ++i)
        append("line\n");
    edit->Refresh();
    QScrollBar* bar = edit->verticalScrollBar();
    ASSERT_TRUE(bar->isEnabled());
    // The bar's maximum is LineCount − VisibleLines + 1, so the thumb's position plus the page
    // reaches the last line.
    ASSERT_EQ(bar->maximum(), int(edit->LineCount()) - edit->VisibleLines() + 1);
    // The second argument of setCheckRequested tells whether the thumb counts as at the end. The
    // signal is sent once for each thumb move while the slider is held.
    QSignalSpy spy(edit.get(), &CPerEdit::setCheckRequested);
    bar->setSliderDown(true);
    // The track position plus the page (visible lines − 1) against the last line.
    bar->setSliderPosition(bar->maximum() - 2);
    // One short of the maximum lies within one line of the end and counts as the end. Two short of
    // the maximum does not.
    bar->setSliderPosition(bar->maximum() - 1);
    bar->setSliderDown(false);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_FALSE(spy[0][1].toBool());
    EXPECT_TRUE(spy[1][1].toBool());
    EXPECT_TRUE(edit->AutoScroll());
}

} // namespace
} // namespace valkyn
