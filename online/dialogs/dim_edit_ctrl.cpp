/*
 * A plain-text edit that paints a dimmed hint over its viewport while it is empty, and that can
 * act as a one-line field. The hint colour is derived from the palette's base colour by
 * per-channel offsets and recomputed on palette changes. shown_ follows the document's emptiness
 * on each text change and focus loss and is cleared on focus in; paintEvent draws the hint only
 * while it is set. In single-line mode Return and Enter go to the parent, pasted line breaks are
 * dropped and the height is fixed to one line.
 */
#include "online/dialogs/dim_edit_ctrl.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>

namespace valkyn {

CDimEditCtrl::CDimEditCtrl(QWidget* parent) : QPlainTextEdit(parent)
{
    // Tab moves on to the next field, as in any dialog.
    setTabChangesFocus(true);
    // Each channel moves 64 down: a white base of 255 gives 191.
    SetDimColourOffsets(-64, -64, -64);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { showWhenEmpty(); });
    // A new field is empty, so the hint starts shown.
    SetDimShown(true);
}

void CDimEditCtrl::setSingleLine(bool on)
{
    singleLine_ = on;
    setLineWrapMode(on ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    if (on)
        setFixedHeight(singleLineHeight());
    else {
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    }
    updateGeometry();
}

int CDimEditCtrl::singleLineHeight() const
{
    const int margin = static_cast<int>(document()->documentMargin());
    // A 16-pixel font, margin 4 and frame 1 give 16 + 8 + 2 = 26 pixels.
    return fontMetrics().height() + 2 * margin + 2 * frameWidth();
}

QSize CDimEditCtrl::sizeHint() const
{
    QSize size = QPlainTextEdit::sizeHint();
    if (singleLine_)
        size.setHeight(singleLineHeight());
    return size;
}

QSize CDimEditCtrl::minimumSizeHint() const
{
    QSize size = QPlainTextEdit::minimumSizeHint();
    if (singleLine_)
        size.setHeight(singleLineHeight());
    return size;
}

void CDimEditCtrl::SetDimText(const QString& text)
{
    // A null text stays null; any other is cut to MaxHintLength characters.
    hint_ = text.isNull() ? QString() : text.left(MaxHintLength);
    if (shown_)
        PaintDimText();
}

void CDimEditCtrl::SetDimColourOffsets(std::int8_t red, std::int8_t green, std::int8_t blue)
{
    redOffset_ = red;
    greenOffset_ = green;
    blueOffset_ = blue;
    offsetsSet_ = true;
    dimColour_ = dimColourFor(palette().color(QPalette::Base), red, green, blue);
}

void CDimEditCtrl::SetDimShown(bool shown)
{
    shown_ = shown;
    if (shown_)
        PaintDimText();
}

QColor CDimEditCtrl::dimColourFor(const QColor& window, std::int8_t red, std::int8_t green, std::int8_t blue)
{
    // The mask wraps rather than clamps: a base of 30 with -64 gives -34, masked to 222, so a dark
    // base gets a light hint.
    return QColor((window.red() + red) & 0xFF, (window.green() + green) & 0xFF, (window.blue() + blue) & 0xFF);
}

void CDimEditCtrl::PaintDimText()
{
    // Painting happens in paintEvent; this asks for it.
    viewport()->update();
}

void CDimEditCtrl::showWhenEmpty()
{
    SetDimShown(document()->isEmpty());
}

void CDimEditCtrl::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (!shown_ || hint_.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setFont(font());
    painter.setPen(dimColour_);
    // The hint gets the base colour behind it, so it is drawn on an opaque band.
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(palette().color(QPalette::Base));
    // From the top left of the text area, one pixel in; line breaks of the hint are kept, long
    // lines are not wrapped.
    const int margin = static_cast<int>(document()->documentMargin());
    // With margin 4 the hint starts at (5, 5) in the viewport.
    const QRect area = viewport()->rect().adjusted(margin, margin, 0, 0).translated(1, 1);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignTop, hint_);
}

void CDimEditCtrl::focusInEvent(QFocusEvent* event)
{
    // The hint goes while the field is being edited; the focus change repaints the field.
    if (shown_)
        shown_ = false;
    QPlainTextEdit::focusInEvent(event);
    viewport()->update();
}

void CDimEditCtrl::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    showWhenEmpty();
}

void CDimEditCtrl::keyPressEvent(QKeyEvent* event)
{
    if (singleLine_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // An ignored key goes on to the parent widget, so a dialog can act on Enter.
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CDimEditCtrl::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && offsetsSet_)
        dimColour_ = dimColourFor(palette().color(QPalette::Base), redOffset_, greenOffset_, blueOffset_);
    if (event->type() == QEvent::FontChange && singleLine_)
        setFixedHeight(singleLineHeight());
}

void CDimEditCtrl::insertFromMimeData(const QMimeData* source)
{
    if (!singleLine_ || !source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QString text = source->text();
    // Lines are joined without a space: "a\r\nb" is inserted as "ab".
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    insertPlainText(text);
}

} // namespace valkyn
