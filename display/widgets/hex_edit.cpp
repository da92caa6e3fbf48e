/*
 * A Qt scroll-area widget that shows and edits bytes as an offset column, hex pairs and decoded
 * text, leaving caret, selection and editing rules to HexEditCore. Qt events become core calls;
 * each returns effect bits that apply turns into beeps, change signals, focus moves, scroll-bar
 * sync and a repaint. Painting composes a whole frame in an image and copies it to the viewport.
 * The clipboard carries raw bytes under a binary format plus text: decoded characters from the
 * text column, the core's hex text otherwise.
 */
#include "display/widgets/hex_edit.h"

#include "platform/ui/dpi_scale.h"
#include "settings/setting_info.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>

namespace valkyn {

// Clipboard format for the raw bytes; Paste prefers it over plain text.
const char* const kBinaryDataMime = "application/x-qt-windows-mime;value=\"BinaryData\"";

namespace {

QString fromUcs4(const std::u32string& s)
{
    return QString::fromUcs4(s.data(), qsizetype(s.size()));
}

// Draws a character of the text column within its cells, never over the next one: a glyph wider
// than its cells (a wide one in a narrow font, or a character with only one cell left in its row)
// is drawn smaller; one that fits is centred over its cells.
void drawTextCell(QPainter& p, const QRect& box, int ascent, const QString& text)
{
    const QFont font = p.font();
    const int width = QFontMetrics(font).horizontalAdvance(text);
    p.save();
    p.setClipRect(box, Qt::IntersectClip);
    // Only pixel-sized fonts are scaled, since pixelSize() is -1 for point-sized ones. Example: a
    // glyph 20 px wide in a 10 px box with a 14 px font is drawn at 14 * 10 / 20 = 7 px.
    if (width > box.width() && font.pixelSize() > 0) {
        QFont smaller = font;
        smaller.setPixelSize(std::max(1, font.pixelSize() * box.width() / width));
        p.setFont(smaller);
        p.drawText(box.left() + (box.width() - QFontMetrics(smaller).horizontalAdvance(text)) / 2, box.top() + ascent,
                   text);
    } else {
        // When the font has no pixel size and the glyph is too wide, max(0, ...) left-aligns it
        // and the clip cuts off the overflow.
        p.drawText(box.left() + std::max(0, box.width() - width) / 2, box.top() + ascent, text);
    }
    p.restore();
}

} // namespace

std::optional<HexKey> hexKeyFor(int qtKey)
{
    // Shift+Tab arrives as Key_Backtab with Shift held, so mapping both to Tab leaves the
    // direction to the shift flag passed to keyDown; unlisted keys give nullopt and fall through
    // to character handling.
    switch (qtKey) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return HexKey::Tab;
    case Qt::Key_Left: return HexKey::Left;
    case Qt::Key_Right: return HexKey::Right;
    case Qt::Key_Up: return HexKey::Up;
    case Qt::Key_Down: return HexKey::Down;
    case Qt::Key_Home: return HexKey::Home;
    case Qt::Key_End: return HexKey::End;
    case Qt::Key_PageUp: return HexKey::PageUp;
    case Qt::Key_PageDown: return HexKey::PageDown;
    case Qt::Key_Insert: return HexKey::Insert;
    case Qt::Key_Delete: return HexKey::Delete;
    default: return std::nullopt;
    }
}

CHexEdit::CHexEdit(QWidget* parent) : TakesTabKeys(parent)
{
    // The families are tried in order, ending with any monospace face; the TypeWriter hint backs
    // that up.
    font_.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("monospace")});
    font_.setStyleHint(QFont::TypeWriter);
    font_.setHintingPreference(QFont::PreferFullHinting);
    // A pixel size rather than a point size, so drawTextCell can scale it; scaled by DpiScale and
    // never below 1.
    font_.setPixelSize(std::max(1, int(14 * DpiScale)));
    background_ = palette().color(QPalette::Base);
    text_ = palette().color(QPalette::Text);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    measure();
}

CHexEdit::~CHexEdit() = default;

void CHexEdit::SetData(const std::uint8_t* bytes, int length, int limit)
{
    core_.setData(bytes, std::size_t(std::max(length, 0)), limit);
    layoutDirty_ = true;
    measure();
    updateScrollBars();
    // repaint draws at once, so the new bytes show before the deferred scroll below runs.
    viewport()->repaint();
    if (!followEnd_)
        return;
    // The view goes to the end of the data once the event loop runs, like a posted scroll.
    QTimer::singleShot(0, this, [this] {
        core_.scrollBottom();
        updateScrollBars();
        viewport()->update();
    });
}

int CHexEdit::widthForAllColumns() const
{
    const QFontMetrics fm(font_);
    const int cells = HexEditCore::kTotalCells * std::max(1, fm.horizontalAdvance(QLatin1Char('0')));
    return cells + 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
}

int CHexEdit::GetData(std::uint8_t* destination, int max) const
{
    return core_.getData(destination, max);
}

void CHexEdit::SetBkColor(const QColor& colour)
{
    background_ = colour;
    viewport()->update();
}

void CHexEdit::SetTextColor(const QColor& colour)
{
    text_ = colour;
    viewport()->update();
}

void CHexEdit::SetReadOnly(bool readOnly)
{
    readOnly_ = readOnly;
}

void CHexEdit::NotifyChange()
{
    emit changed();
}

void CHexEdit::measure()
{
    const QFontMetrics fm(font_);
    charWidth_ = std::max(1, fm.horizontalAdvance(QLatin1Char('0')));
    lineHeight_ = std::max(1, fm.height());
    // Only whole lines count as visible: a 100 px viewport with 16 px lines gives 6 rows.
    core_.setVisibleRows(viewport()->height() / lineHeight_);
    layoutDirty_ = false;
    updateScrollBars();
}

void CHexEdit::updateScrollBars()
{
    syncing_ = true;
    QScrollBar* v = verticalScrollBar();
    if (core_.scrollEnabled()) {
        v->setEnabled(true);
        // scrollMax is clamped to INT_MAX because QScrollBar ranges are int.
        v->setRange(0, int(std::min<std::size_t>(core_.scrollMax(), std::size_t(INT_MAX))));
        v->setPageStep(std::max(1, core_.scrollPage()));
        v->setValue(int(core_.topRow()));
    } else {
        v->setRange(0, 0);
        v->setEnabled(false);
    }
    QScrollBar* h = horizontalScrollBar();
    const int fit = viewport()->width() / charWidth_;
    // Horizontal scrolling is in character cells: if 50 of 80 cells fit, positions run 0..30, and
    // hpos_ is pulled back into that range when the view widens.
    const int hmax = std::max(0, HexEditCore::kTotalCells - fit);
    h->setRange(0, hmax);
    h->setPageStep(std::max(1, fit));
    hpos_ = std::min(hpos_, hmax);
    h->setValue(hpos_);
    syncing_ = false;
}

void CHexEdit::scrollContentsBy(int, int)
{
    if (syncing_)
        return;
    core_.scrollToRow(std::size_t(std::max(0, verticalScrollBar()->value())));
    hpos_ = horizontalScrollBar()->value();
    viewport()->update();
}

void CHexEdit::apply(unsigned effects)
{
    if (effects & HexBeep)
        QApplication::beep();
    if (effects & HexChanged)
        NotifyChange();
    if (effects & HexFocusNext)
        focusNextPrevChild(true);
    if (effects & HexFocusPrev)
        focusNextPrevChild(false);
    updateScrollBars();
    viewport()->update();
}

void CHexEdit::paintEvent(QPaintEvent*)
{
    if (layoutDirty_)
        measure();
    // The text column follows the encoding of the settings.
    core_.setEncoding(int(AppSettings.BaseSetting.Encode));
    // The frame is composed in this image and copied to the viewport in one draw at the end.
    QImage image(viewport()->size(), QImage::Format_RGB32);
    image.fill(background_);
    {
        QPainter p(&image);
        p.setFont(font_);
        const QFontMetrics fm(font_);
        const int ascent = fm.ascent();
        const int cw = charWidth_;
        // hpos_ shifts every column left by whole cells; the offset column starts at offX, hex at
        // cell kHexCell, text at kTextCell.
        const int offX = -hpos_ * cw;
        const int hexX = offX + HexEditCore::kHexCell * cw;
        const int textX = offX + HexEditCore::kTextCell * cw;
        const bool enabled = isEnabled();
        const QColor textColour = enabled ? text_ : palette().color(QPalette::Disabled, QPalette::Text);
        const QColor selBack = enabled ? palette().color(QPalette::Highlight) : palette().color(QPalette::Dark);
        const QColor selText =
            enabled ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::Disabled, QPalette::Text);
        const bool showSel = core_.hasSelection() && core_.area() != HexArea::Offset;
        const std::size_t sb = core_.selectionBegin();
        const std::size_t se = core_.selectionEnd();
        const auto& data = core_.data();
        const std::size_t rows = core_.rowsToPaint();
        char buf[16];
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t start = core_.topByte() + r * HexEditCore::kBytesPerRow;
            const int y = int(r) * lineHeight_;
            std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(start));
            p.setPen(textColour);
            p.drawText(offX, y + ascent, QString::fromLatin1(buf));
            // The last row stops at the data's end, so a partial row draws only the bytes it has.
            for (std::size_t i = 0; i < HexEditCore::kBytesPerRow && start + i < data.size(); ++i) {
                const bool sel = showSel && start + i >= sb && start + i < se;
                // Each byte takes three cells, two digits and a gap, so byte 5 of a row starts 15
                // cells after kHexCell; a selected byte's fill spans all three.
                const int x = hexX + int(3 * i) * cw;
                std::snprintf(buf, sizeof buf, "%02X", data[start + i]);
                if (sel)
                    p.fillRect(x, y, 3 * cw, lineHeight_, selBack);
                p.setPen(sel ? selText : textColour);
                p.drawText(x, y + ascent, QString::fromLatin1(buf));
            }
            for (const HexTextCell& c : core_.rowText(start)) {
                const bool sel = showSel && c.byte >= sb && c.byte < se;
                // Each byte keeps its column: a character stands over the cells of its bytes in this
                // row (one that goes on in the next row has only the cells left here).
                const int column = int(c.byte - start);
                // Example: if kBytesPerRow is 16, a two-byte character at column 15 gets min(2, 1)
                // = 1 cell.
                const int cells = std::min(c.length, HexEditCore::kBytesPerRow - column);
                const QRect box(textX + column * cw, y, cells * cw, lineHeight_);
                if (sel)
                    p.fillRect(box, selBack);
                p.setPen(sel ? selText : textColour);
                drawTextCell(p, box, ascent, fromUcs4(std::u32string(1, c.ch)));
            }
        }
        // The caret: shown with the focus and data, not while a selection exists, and only when
        // it lies wholly inside the client area.
        if (hasFocus() && core_.hasData() && !core_.hasSelection()) {
            const std::size_t caret = core_.caret();
            // The row is signed and relative to the top row, so a caret scrolled above the view
            // gives a negative row and is not drawn.
            const std::int64_t row = std::int64_t(caret / HexEditCore::kBytesPerRow) - std::int64_t(core_.topRow());
            const int col = int(caret % HexEditCore::kBytesPerRow);
            int x = offX;
            int w = cw;
            switch (core_.area()) {
            // In the offset column the caret covers all eight digits; in the hex column High marks
            // the first digit of a byte and Low the second.
            case HexArea::Offset: w = 8 * cw; break;
            case HexArea::Text: x = textX + col * cw; break;
            case HexArea::High: x = hexX + 3 * col * cw; break;
            case HexArea::Low: x = hexX + (3 * col + 1) * cw; break;
            }
            const QRect caretRect(x, int(row) * lineHeight_, w, lineHeight_);
            if (row >= 0 && QRect(QPoint(0, 0), image.size()).contains(caretRect)) {
                // XOR inverts the pixels under the caret, so it stays visible on any background
                // colour.
                p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
                p.fillRect(caretRect, Qt::white);
            }
        }
    }
    QPainter out(viewport());
    out.drawImage(0, 0, image);
}

void CHexEdit::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // Marked dirty and measured at once, so visible rows and scroll bars follow the new size
    // before the next paint.
    layoutDirty_ = true;
    measure();
}

void CHexEdit::keyPressEvent(QKeyEvent* e)
{
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    if (const auto key = hexKeyFor(e->key())) {
        apply(core_.keyDown(*key, shift, ctrl, readOnlyNow()));
        return;
    }
    if (ctrl) {
        switch (e->key()) {
        case Qt::Key_C:
            if (core_.hasSelection())
                Copy();
            return;
        case Qt::Key_X:
            if (core_.hasSelection())
                Cut();
            return;
        case Qt::Key_V: Paste(); return;
        // Ctrl+Z returns here so its control character never reaches typeChar; other Ctrl keys
        // fall through to the text handling below.
        case Qt::Key_Z: return;
        default: break;
        }
    }
    if (e->key() == Qt::Key_Backspace) {
        // Backspace and Enter reach the core as the characters \b and \r, whatever text the event
        // carries.
        apply(core_.typeChar(U'\b', readOnlyNow()));
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        apply(core_.typeChar(U'\r', readOnlyNow()));
        return;
    }
    const QString text = e->text();
    if (text.isEmpty())
        return;
    unsigned effects = HexNone;
    // Input text is typed one UTF-16 unit at a time and the effects are merged, so apply runs once
    // per key event.
    for (QChar c : text)
        effects |= core_.typeChar(char32_t(c.unicode()), readOnlyNow());
    apply(effects);
}

void CHexEdit::cellAt(const QPoint& p, int& cell, int& row) const
{
    // A negative coordinate maps to -1 before hpos_ is added, so a point left of the viewport
    // lands in the cell before the first visible one.
    cell = (p.x() >= 0 ? p.x() / charWidth_ : -1) + hpos_;
    row = p.y() >= 0 ? p.y() / lineHeight_ : -1;
}

void CHexEdit::mousePressEvent(QMouseEvent* e)
{
    setFocus(Qt::MouseFocusReason);
    if (e->button() != Qt::LeftButton || !core_.hasData())
        return;
    int cell = 0;
    int row = 0;
    cellAt(e->position().toPoint(), cell, row);
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    pressed_ = core_.press(cell, row, shift, false);
    dragging_ = false;
    pressPos_ = e->position().toPoint();
    viewport()->update();
}

void CHexEdit::mouseMoveEvent(QMouseEvent* e)
{
    if (!pressed_ || !(e->buttons() & Qt::LeftButton))
        return;
    const QPoint pos = e->position().toPoint();
    // With no selection yet, movement is ignored until it passes the platform drag distance.
    if (!dragging_ && core_.rawSelectionStart() < 0) {
        if ((pos - pressPos_).manhattanLength() < QApplication::startDragDistance())
            return;
        // A drag begins: the selection starts at the pressed byte.
        core_.setSelection(std::int64_t(core_.caret()), std::int64_t(core_.caret()));
        dragging_ = true;
    }
    int cell = 0;
    int row = 0;
    cellAt(pos, cell, row);
    // Below the viewport, dragTo is given the row just past the visible ones, wherever the pointer
    // is.
    if (pos.y() >= viewport()->height())
        row = core_.visibleRows();
    core_.dragTo(cell, row);
    updateScrollBars();
    viewport()->update();
}

void CHexEdit::mouseReleaseEvent(QMouseEvent*)
{
    pressed_ = false;
    dragging_ = false;
}

void CHexEdit::wheelEvent(QWheelEvent* e)
{
    const int dy = e->angleDelta().y();
    if (dy == 0)
        return;
    // One line per wheel event, whatever the size of the delta: a positive delta scrolls up.
    core_.scrollLines(dy > 0 ? -1 : 1);
    updateScrollBars();
    viewport()->update();
}

void CHexEdit::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
}

void CHexEdit::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

void CHexEdit::Copy()
{
    if (!core_.hasSelection())
        return;
    // The encoding is taken from the settings again, since Copy can run with no paint in between.
    core_.setEncoding(int(AppSettings.BaseSetting.Encode));
    const auto bytes = core_.selectedBytes();
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kBinaryDataMime),
                  QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    // From the text column the clipboard text is the decoded characters; from the other columns it
    // is the core's hex text.
    if (core_.area() == HexArea::Text)
        mime->setText(fromUcs4(HexEditCore::decodeText(bytes.data(), bytes.size(), core_.encoding())));
    else
        mime->setText(QString::fromStdString(core_.selectionText()));
    QApplication::clipboard()->setMimeData(mime);
}

void CHexEdit::Cut()
{
    if (readOnlyNow() || !core_.hasSelection())
        return;
    Copy();
    apply(core_.cutRemove(false));
}

void CHexEdit::Paste()
{
    if (readOnlyNow())
        return;
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime)
        return;
    std::vector<std::uint8_t> bytes;
    const QString binary = QString::fromLatin1(kBinaryDataMime);
    // Binary data is pasted byte for byte and plain text is parsed as hex; with neither, the core
    // gets an empty vector.
    if (mime->hasFormat(binary)) {
        const QByteArray raw = mime->data(binary);
        bytes.assign(raw.begin(), raw.end());
    } else if (mime->hasText()) {
        bytes = HexEditCore::parseHexText(mime->text().toStdString());
    }
    apply(core_.paste(bytes, false));
}

void CHexEdit::Clear()
{
    apply(core_.clearCommand(readOnlyNow()));
}

void CHexEdit::SelectAll()
{
    core_.selectAll();
    viewport()->update();
}

} // namespace valkyn
