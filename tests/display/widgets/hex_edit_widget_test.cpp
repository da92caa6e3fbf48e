/*
 * Widget tests for CHexEdit, the Qt front end over HexEditCore. A fixture shows a real window with
 * the editor and a QLineEdit below it, so keyboard focus, mouse clicks, the system clipboard and
 * painting can be exercised through QTest. The tests check that key presses reach the core, that
 * the changed signal fires, that the clipboard carries both a binary MIME type and hex text, that
 * read-only and disabled editors change nothing, and that the text column draws each byte inside
 * its own cell.
 */
#include "display/widgets/hex_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes contents(const CHexEdit& edit)
{
    // The first call, with a null buffer, only returns the length used to size the vector; the
    // second copies the bytes.
    Bytes out(std::size_t(edit.GetData(nullptr, 0)));
    edit.GetData(out.data(), int(out.size()));
    return out;
}

struct HexEditFixture : ::testing::Test {
    void SetUp() override
    {
        // The QLineEdit is placed after the editor so a Tab that leaves the editor has a known
        // widget to land on.
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        edit = new CHexEdit(window.get());
        after = new QLineEdit(window.get());
        layout->addWidget(edit);
        layout->addWidget(after);
        window->resize(800, 300);
        window->show();
        // Keyboard and mouse events are sent only once the window is actually exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        edit->setFocus();
        QApplication::processEvents();
    }

    // A click into the text column's cell `cell` of row `row`.
    void clickCell(int cell, int row, Qt::KeyboardModifiers mods = {})
    {
        // The one-pixel offset places the click inside the cell rather than on its left or top
        // edge.
        const QPoint p(cell * edit->charWidth() + 1, row * edit->lineHeight() + 1);
        QTest::mouseClick(edit->viewport(), Qt::LeftButton, mods, p);
    }

    std::unique_ptr<QWidget> window;
    CHexEdit* edit = nullptr;
    QLineEdit* after = nullptr;
};

TEST_F(HexEditFixture, TypingNibblesNotifiesTheOwner)
{
    const Bytes start{0, 0};
    edit->SetData(start.data(), 2, -1);
    QSignalSpy spy(edit, &CHexEdit::changed);
    // keyClicks sends 'A', '5' and 'g' in turn; only the two hex digits change data and emit
    // changed.
    QTest::keyClicks(edit, "A5g");
    EXPECT_EQ(contents(*edit), (Bytes{0xA5, 0x00}));
    EXPECT_EQ(spy.count(), 2) << "one notice per nibble; the rejected G none";
}

TEST_F(HexEditFixture, ClickIntoTheTextColumnAndType)
{
    const Bytes start{'a', 'b', 'c'};
    edit->SetData(start.data(), 3, -1);
    QApplication::processEvents(); // the posted scroll to the end
    // The click lands on text cell 1, which selects byte 1 and switches the caret to the text
    // column.
    clickCell(HexEditCore::kTextCell + 1, 0);
    EXPECT_EQ(edit->core().caret(), 1u);
    EXPECT_EQ(edit->core().area(), HexArea::Text);
    QTest::keyClicks(edit, "Z");
    EXPECT_EQ(contents(*edit), (Bytes{'a', 'Z', 'c'}));
}

TEST_F(HexEditFixture, CopyPutsBinaryDataAndTextThenPasteTakesBinaryData)
{
    const Bytes start{0x41, 0x42, 0x00};
    edit->SetData(start.data(), 3, -1);
    // All three bytes are selected, including the zero byte, so the binary MIME data has to keep
    // it.
    edit->SelectAll();
    edit->Copy();
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->data(QString::fromLatin1(kBinaryDataMime)), QByteArray("AB\0", 3));
    // The text form matches selectionText for a nibble caret: each pair is followed by a space.
    EXPECT_EQ(mime->text(), QStringLiteral("41 42 00 "));

    const Bytes other{0x01};
    edit->SetData(other.data(), 1, -1);
    // Ctrl+V with the caret at 0 inserts the binary MIME bytes before 0x01, ignoring the text
    // form.
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(contents(*edit), (Bytes{0x41, 0x42, 0x00, 0x01})) << "raw bytes, zero byte included";
}

TEST_F(HexEditFixture, PasteOfPlainTextParsesHex)
{
    QApplication::clipboard()->setText(QStringLiteral("de ad-be ef"));
    // A null pointer with length 0 gives an empty but present buffer, so the paste from plain text
    // has somewhere to go.
    edit->SetData(nullptr, 0, -1);
    edit->Paste();
    EXPECT_EQ(contents(*edit), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(HexEditFixture, ReadOnlyAndDisabledChangeNothing)
{
    const Bytes start{1, 2};
    edit->SetData(start.data(), 2, -1);
    edit->SetReadOnly(true);
    QApplication::clipboard()->setText(QStringLiteral("ff"));
    QTest::keyClicks(edit, "77");
    QTest::keyClick(edit, Qt::Key_Delete);
    edit->Paste();
    EXPECT_EQ(contents(*edit), start);
    edit->SetReadOnly(false);
    // A disabled editor refuses paste even after read-only is cleared.
    edit->setEnabled(false);
    edit->Paste();
    EXPECT_EQ(contents(*edit), start);
}

TEST_F(HexEditFixture, TabMovesBetweenAreasThenLeaves)
{
    const Bytes start{1};
    edit->SetData(start.data(), 1, -1);
    ASSERT_TRUE(edit->hasFocus());
    // The first Tab only moves from the nibble column to the text column, so focus stays in the
    // editor.
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_EQ(edit->core().area(), HexArea::Text);
    EXPECT_TRUE(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus()) << "Tab from the text column goes to the next widget";
}

TEST_F(HexEditFixture, ShiftClickSelectsAndCtrlXCuts)
{
    const Bytes start{1, 2, 3, 4, 5};
    edit->SetData(start.data(), 5, -1);
    QApplication::processEvents();
    // Hex cells are three wide, so these clicks land on bytes 1 and 3; the shift click selects [1,
    // 3), which holds the values 2 and 3.
    clickCell(HexEditCore::kHexCell + 3 * 1, 0);
    clickCell(HexEditCore::kHexCell + 3 * 3, 0, Qt::ShiftModifier);
    ASSERT_TRUE(edit->core().hasSelection());
    QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(contents(*edit), (Bytes{1, 4, 5}));
    EXPECT_EQ(QApplication::clipboard()->mimeData()->data(QString::fromLatin1(kBinaryDataMime)), QByteArray("\2\3", 2));
}

TEST_F(HexEditFixture, PaintsWithoutDataAndWithAGbkRow)
{
    QImage blank(edit->viewport()->size(), QImage::Format_RGB32);
    // The image taken before any data serves as the blank background to compare against.
    edit->viewport()->render(&blank); // no data: background only
    Bytes start(15, 'a');
    start.push_back(0xB0);
    start.push_back(0xA1);
    edit->SetData(start.data(), int(start.size()), -1);
    QImage image(edit->viewport()->size(), QImage::Format_RGB32);
    edit->viewport()->render(&image);
    // A different image shows that something was drawn for the GBK row.
    EXPECT_NE(image, blank);
}

// The drawn text column keeps every byte's column: each one-byte character is drawn in its own cell
// exactly as the same character in a row of one-byte characters, so nothing reaches into the cell
// of a byte beside it; a character of two bytes is drawn over its two cells only.
TEST_F(HexEditFixture, TheTextColumnDrawsEveryByteInItsOwnCell)
{
    // The same row as the first GBK case in the core test: invalid leads, two-byte characters, a
    // space and a control byte.
    const Bytes bytes{0x41, 0x80, 0x42, 0x81, 0x43, 0xFF, 0x44, 0xF0, 0x45, 0x32, 0x46, 0x82, 0x47, 0x20, 0x48, 0x0A};
    // The same row with the two-byte characters left blank and what shows as '.' written as '.'.
    const Bytes plain{'A', '.', 'B', ' ', ' ', '.', 'D', ' ', ' ', '2', 'F', ' ', ' ', ' ', 'H', '.'};
    const std::vector<int> wide = {3, 7, 11}; // the first of each character's two cells
    const auto render = [&](const Bytes& data) {
        edit->SetData(data.data(), int(data.size()), -1);
        // Taking focus away keeps the caret out of both images, so they differ only in the glyphs
        // drawn.
        edit->clearFocus();
        QImage image(edit->viewport()->size(), QImage::Format_RGB32);
        edit->viewport()->render(&image);
        return image;
    };
    const QImage shown = render(bytes);
    const QImage reference = render(plain);
    const int cw = edit->charWidth();
    const int lh = edit->lineHeight();
    // The comparison needs the entire row, up to kTotalCells, to fit in the viewport.
    ASSERT_GE(shown.width(), HexEditCore::kTotalCells * cw) << "the whole row is in view";
    const auto cell = [&](const QImage& image, int column, int cells = 1) {
        // Cuts the image of `cells` text cells starting at `column` from row 0.
        return image.copy((HexEditCore::kTextCell + column) * cw, 0, cells * cw, lh);
    };
    for (int column = 0; column < HexEditCore::kBytesPerRow; ++column) {
        const bool ofWide =
            std::any_of(wide.begin(), wide.end(), [&](int w) { return column == w || column == w + 1; });
        // The two cells of each wide character are skipped here, since the reference leaves them
        // blank.
        if (!ofWide)
            EXPECT_EQ(cell(shown, column), cell(reference, column)) << "column " << column;
    }
    // Each wide character must draw something over its two cells, which the blank reference does
    // not.
    for (int w : wide)
        EXPECT_NE(cell(shown, w, 2), cell(reference, w, 2)) << "the character of columns " << w << " and " << w + 1;
    // Nothing right of the text column either.
    const int end = HexEditCore::kTotalCells * cw;
    // Compares the strip right of the last text cell, so a glyph reaching past the column would
    // show up here.
    EXPECT_EQ(shown.copy(end, 0, shown.width() - end, lh), reference.copy(end, 0, shown.width() - end, lh));
}

} // namespace
} // namespace valkyn
