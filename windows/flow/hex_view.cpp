/*
 * Draws and edits the bytes handed in by SetData as rows showing an offset, hexadecimal pairs and
 * characters, with HexEditCore holding the caret, the nibble or text area, the top row and the
 * bytes that typing changes. Qt events are turned into core calls, after which updateScrollBars
 * mirrors the core's top row onto the vertical bar and the viewport is repainted. A typed byte is
 * copied from the core back into the caller's span, and edited() is emitted. Templates read from
 * JSON are stored in templates_; the one applied at an offset colours its fields and names them in
 * tooltips.
 */
#include "windows/flow/hex_view.h"

#include "display/widgets/hex_edit.h"
#include "platform/sys/last_error.h"
#include "platform/sys/unique_fd.h"
#include "platform/ui/dpi_scale.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>

namespace valkyn {

namespace {

// Width of the offset column in characters: each row's first offset is drawn as eight upper-case
// hexadecimal digits, padded with zeros.
constexpr int kOffsetDigits = 8;
// Pixel gap above the first row and to the left of the offset column; visibleRows and byteAt
// subtract it before dividing by lineHeight_.
constexpr int kMargin = 4;
const QColor kPageLine(0x9a, 0xb4, 0xd8);
// Fill colours for template fields, picked by the field's index modulo 2.
const QColor kFieldColours[2] = {QColor(0xdd, 0xee, 0xff), QColor(0xff, 0xee, 0xcc)};

} // namespace

HexView::HexView(QWidget* parent) : QAbstractScrollArea(parent)
{
    font_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The pixel size is 13 scaled by DpiScale, and never less than 1. charWidth_ and lineHeight_
    // are measured from the font and set the layout of every cell; lineHeight_ is also the divisor
    // in row arithmetic, and charWidth_ is kept at 1 or more.
    font_.setPixelSize(std::max(1, static_cast<int>(13 * DpiScale)));
    const QFontMetrics fm(font_);
    charWidth_ = std::max(1, fm.horizontalAdvance(QLatin1Char('0')));
    lineHeight_ = fm.height() + 2;
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(true);
    viewport()->setBackgroundRole(QPalette::Base);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The bytes keep their length: the task's data length decides it.
    core_.setFixedLength(true);
    // When updateScrollBars sets the bar's range and value from the core, syncing_ is true, so
    // that change does not feed back as a scroll. Moves made by the user, the wheel or the
    // keyboard reach the core's top row here, with negative values clamped to row 0.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int row) {
        if (!syncing_)
            core_.scrollToRow(static_cast<std::size_t>(std::max(0, row)));
    });
    updateScrollBars();
}

void HexView::SetScrollRatio(double lines)
{
    // wheelEvent multiplies each wheel step by this; fractional values are allowed and add up
    // across events.
    scrollRatio_ = lines;
}

void HexView::SetPageSize(int bytes, const QString& name)
{
    // A negative size is stored as 0, which turns off both the dashed page lines and the page name
    // in tooltips.
    pageSize_ = std::max(0, bytes);
    pageName_ = name;
    viewport()->update();
}

// On success the template is appended, so loading the same file twice gives two entries; on any
// failure templates_ is left as it was. Indices in templates_ are what ApplyTemplate and the
// context menu use.
bool HexView::LoadTemplate(const QString& path, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const auto systemError = [] { return QString::fromStdString(sys::errorText(errno)); };
    const QString notRegular = QStringLiteral("not a regular file");
    // Only a regular file is read. A FIFO (or a link to one) would make a plain open wait until
    // something writes to it, so the type of what the name leads to is looked at first, the open
    // does not wait, and the opened descriptor is looked at again: the name may have been
    // changed in between.
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return fail(systemError());
    if (!S_ISREG(info.st_mode))
        return fail(notRegular);
    const sys::UniqueFd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(systemError());
    if (::fstat(fd.get(), &info) != 0)
        return fail(systemError());
    if (!S_ISREG(info.st_mode))
        return fail(notRegular);
    // The size from fstat is checked first. The read below asks for one byte more than the limit,
    // so a file that grew after fstat is also refused.
    if (info.st_size > kMaxTemplateFileBytes)
        return fail(QStringLiteral("template file too large"));
    QFile file;
    // With DontCloseHandle the descriptor stays owned by fd; QFile reads through it without
    // closing it.
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return fail(file.errorString());
    const QByteArray text = file.read(kMaxTemplateFileBytes + 1);
    if (text.size() > kMaxTemplateFileBytes)
        return fail(QStringLiteral("template file too large"));
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(parseError.errorString());
    // object() on a document whose root is not an object gives an empty object, so the isObject
    // test below still decides the outcome.
    const QJsonObject root = doc.object();
    HexTemplate t;
    t.name = root.value(QStringLiteral("TemplateName")).toString();
    const QJsonValue fields = root.value(QStringLiteral("Fields"));
    // A minimal accepted file is
    // {"TemplateName":"Header","Fields":[{"name":"id","size":2},{"name":"len","size":4}]}.
    if (!doc.isObject() || t.name.isEmpty() || !fields.isArray())
        return fail(QStringLiteral("not a template: TemplateName and Fields are required"));
    const QJsonArray list = fields.toArray();
    if (list.isEmpty() || list.size() > kMaxTemplateFields)
        return fail(QStringLiteral("a template has 1 to %1 fields").arg(kMaxTemplateFields));
    for (const QJsonValue& v : list) {
        const QJsonObject f = v.toObject();
        HexTemplate::Field field;
        field.name = f.value(QStringLiteral("name")).toString();
        // A missing or non-numeric size reads as -1 and fails the test below, and so does 0. A
        // size of 2.5 fails the whole-number test, so the whole template is refused, not just that
        // field.
        const double size = f.value(QStringLiteral("size")).toDouble(-1);
        if (!v.isObject() || field.name.isEmpty() || size < 1 || size > kMaxTemplateFieldSize ||
            size != std::floor(size))
            return fail(QStringLiteral("a field needs a name and a size of 1 to %1 bytes").arg(kMaxTemplateFieldSize));
        // After the checks the value is a whole number from 1 to kMaxTemplateFieldSize, so it fits
        // in an int.
        field.size = static_cast<int>(size);
        t.fields.push_back(field);
    }
    templates_.push_back(std::move(t));
    return true;
}

void HexView::ApplyTemplate(int index, std::size_t offset)
{
    // Any index outside templates_, -1 included, clears the applied template. The offset is stored
    // either way.
    applied_ = index >= 0 && index < static_cast<int>(templates_.size()) ? index : -1;
    appliedAt_ = offset;
    viewport()->update();
}

// Walks the applied fields, adding up their sizes from appliedAt_. For example, id(2) and len(4)
// applied at 10 give "id" for bytes 10 to 11, "len" for 12 to 15, and nothing from 16 on. Bytes
// past the data's end are never named, even when a template reaches beyond it.
QString HexView::fieldAt(std::size_t offset) const
{
    if (applied_ < 0 || offset < appliedAt_ || offset >= core_.length())
        return {};
    std::size_t at = appliedAt_;
    for (const auto& f : templates_[static_cast<std::size_t>(applied_)].fields) {
        if (offset < at + static_cast<std::size_t>(f.size))
            return f.name;
        at += static_cast<std::size_t>(f.size);
    }
    return {};
}

void HexView::SetData(const HexViewData& data)
{
    data_ = data;
    // The caret (on a byte's high nibble) and the view stay where they were, as far as the new
    // bytes reach.
    const std::size_t caret = core_.caret();
    // A caret on a low nibble comes back on the high nibble of the same byte.
    const HexArea area = core_.area() == HexArea::Text ? HexArea::Text : HexArea::High;
    const std::size_t top = core_.topRow();
    core_.setData(data.bytes.data(), data.bytes.size(), 0);
    core_.setVisibleRows(visibleRows());
    core_.setCaret(caret, area);
    core_.scrollToRow(top);
    updateScrollBars();
    viewport()->update();
}

std::vector<std::uint8_t> HexView::GetData(std::size_t offset, std::size_t count) const
{
    const auto& bytes = core_.data();
    if (offset >= bytes.size())
        return {};
    // The count is clipped to the data: with 10 bytes, offset 8 and count 5 give 2 bytes, and
    // offset 10 gives none.
    const std::size_t n = std::min(count, bytes.size() - offset);
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

void HexView::setCaret(std::size_t byte, bool inText)
{
    // With no bytes the caret has nowhere to go, so the call does nothing.
    if (core_.length() == 0)
        return;
    core_.setCaret(byte, inText ? HexArea::Text : HexArea::High);
    core_.bringCaretIntoView();
    updateScrollBars();
    viewport()->update();
}

int HexView::firstRow() const
{
    return static_cast<int>(core_.topRow());
}

int HexView::visibleRows() const
{
    // Counts only whole rows below the top margin, and at least 1. For example, a height of 100
    // with lineHeight_ 18 gives (100 - 4) / 18 = 5.
    return std::max(1, (viewport()->height() - kMargin) / lineHeight_);
}

int HexView::hexLeft() const
{
    // The offset digits plus a two-character gap, moved left by the horizontal scroll.
    return kMargin + (kOffsetDigits + 2) * charWidth_ - horizontalScrollBar()->value();
}

int HexView::textLeft() const
{
    // Each pair takes three characters, and the text column starts two characters later. Because
    // of the middle gap, the last pair ends at 48 characters and the text begins at 50.
    return hexLeft() + (kBytesPerRow * 3 + 2) * charWidth_;
}

QRect HexView::hexCellRect(std::size_t byte) const
{
    // The row is counted from the first shown row, so bytes above the view get negative rows and
    // rectangles above the viewport.
    const int row = static_cast<int>(byte / kBytesPerRow) - firstRow();
    const int col = static_cast<int>(byte % kBytesPerRow);
    // Columns in the second half of a row shift right by one character. For example, column 8
    // starts at hexLeft + 25 characters instead of 24.
    const int gap = col >= kBytesPerRow / 2 ? charWidth_ : 0;
    return QRect(hexLeft() + col * 3 * charWidth_ + gap, kMargin + row * lineHeight_, 2 * charWidth_, lineHeight_);
}

QRect HexView::textCellRect(std::size_t byte) const
{
    const int row = static_cast<int>(byte / kBytesPerRow) - firstRow();
    const int col = static_cast<int>(byte % kBytesPerRow);
    return QRect(textLeft() + col * charWidth_, kMargin + row * lineHeight_, charWidth_, lineHeight_);
}

void HexView::updateScrollBars()
{
    // The vertical bar shows the core's top row; moving it moves the core's view.
    syncing_ = true;
    core_.setVisibleRows(visibleRows());
    // When the core does not scroll, the range is 0. The top is capped at 2^30 because the scroll
    // bar holds an int.
    const std::size_t lastTop = core_.scrollEnabled() ? core_.scrollMax() : 0;
    verticalScrollBar()->setRange(0, static_cast<int>(std::min<std::size_t>(lastTop, 1u << 30)));
    verticalScrollBar()->setPageStep(visibleRows());
    verticalScrollBar()->setValue(firstRow());
    syncing_ = false;
    // Offset 8, gap 2, pairs 48, gap 2 and text 16 characters, plus both margins; this matches
    // where textCellRect puts the last character.
    const int width = (kOffsetDigits + 2 + kBytesPerRow * 3 + 2 + kBytesPerRow) * charWidth_ + 2 * kMargin;
    horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
}

void HexView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // visibleRows and the horizontal overflow both depend on the viewport size, so both bars are
    // recomputed.
    updateScrollBars();
}

void HexView::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    p.setFont(font_);
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const QColor ink = palette().color(group, QPalette::Text);
    const QColor offsetInk = palette().color(group, QPalette::PlaceholderText);
    // One row more than visibleRows(), so a partly shown last row is still drawn.
    const int visibleRows = (viewport()->height() - kMargin) / lineHeight_ + 1;
    const auto& bytes = core_.data();
    const std::size_t size = bytes.size();
    for (int r = 0; r < visibleRows; ++r) {
        const std::size_t row = static_cast<std::size_t>(firstRow() + r);
        const std::size_t start = row * kBytesPerRow;
        if (start >= size)
            break;
        const int y = kMargin + r * lineHeight_;
        // A dashed line is drawn above a row only when the row's first byte is a page start other
        // than 0. With a page size of 40 and 16-byte rows, only 80, 160 and so on get a line; page
        // starts such as 40 and 120 fall inside a row and get none.
        if (pageSize_ > 0 && start > 0 && start % static_cast<std::size_t>(pageSize_) == 0) {
            p.setPen(QPen(kPageLine, 1, Qt::DashLine));
            p.drawLine(0, y, viewport()->width(), y);
        }
        p.setPen(offsetInk);
        p.drawText(QRect(kMargin - horizontalScrollBar()->value(), y, kOffsetDigits * charWidth_, lineHeight_),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("%1").arg(start, kOffsetDigits, 16, QLatin1Char('0')).toUpper());
        for (std::size_t b = start; b < std::min(size, start + kBytesPerRow); ++b) {
            const std::uint8_t v = bytes[b];
            const QRect hex = hexCellRect(b);
            const QRect text = textCellRect(b);
            const QString field = fieldAt(b);
            if (!field.isEmpty()) {
                // Fields alternate in colour, so neighbours stay apart.
                std::size_t at = appliedAt_;
                int index = 0;
                for (const auto& f : templates_[static_cast<std::size_t>(applied_)].fields) {
                    if (b < at + static_cast<std::size_t>(f.size))
                        break;
                    at += static_cast<std::size_t>(f.size);
                    ++index;
                }
                // The hex fill is widened by the space after the pair, so the bytes of one field
                // form a continuous band.
                p.fillRect(hex.adjusted(0, 0, charWidth_, 0), kFieldColours[index % 2]);
                p.fillRect(text, kFieldColours[index % 2]);
            }
            // The caret is painted only while the view has focus and is editable. On a pair it
            // fills the left half for the high nibble and the right half for the low one.
            if (b == core_.caret() && hasFocus() && editable()) {
                const QColor caretFill = palette().color(QPalette::Highlight).lighter(170);
                if (core_.area() == HexArea::Text)
                    p.fillRect(text, caretFill);
                else
                    p.fillRect(core_.area() == HexArea::Low ? hex.adjusted(charWidth_, 0, 0, 0)
                                                            : hex.adjusted(0, 0, -charWidth_, 0),
                               caretFill);
            }
            p.setPen(ink);
            p.drawText(hex, Qt::AlignLeft | Qt::AlignVCenter,
                       QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper());
            // Only printable ASCII is shown as itself; every other byte is shown as a dot.
            const QChar c = v >= 0x20 && v < 0x7F ? QChar(v) : QChar(u'.');
            p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QString(c));
        }
    }
}

// Finds the row from y and tests each column. The hex hit area includes the space after a pair,
// and its second character counts as the low nibble. The offset column, the middle gap and
// positions past the last byte return false.
bool HexView::byteAt(const QPoint& pos, std::size_t& byte, bool& inText, bool& lowNibble) const
{
    if (pos.y() < kMargin)
        return false;
    const std::size_t row = static_cast<std::size_t>(firstRow() + (pos.y() - kMargin) / lineHeight_);
    for (int col = 0; col < kBytesPerRow; ++col) {
        const std::size_t b = row * kBytesPerRow + static_cast<std::size_t>(col);
        if (b >= core_.length())
            return false;
        const QRect hex = hexCellRect(b).adjusted(0, 0, charWidth_, 0);
        if (pos.x() >= hex.left() && pos.x() <= hex.right()) {
            byte = b;
            inText = false;
            lowNibble = pos.x() >= hex.left() + charWidth_;
            return true;
        }
        const QRect text = textCellRect(b);
        if (pos.x() >= text.left() && pos.x() <= text.right()) {
            byte = b;
            inText = true;
            lowNibble = false;
            return true;
        }
    }
    return false;
}

void HexView::mousePressEvent(QMouseEvent* e)
{
    // Focus is taken on any button. Only a left click on a byte moves the caret, so a right click
    // leaves it where the template menu will use it.
    setFocus(Qt::MouseFocusReason);
    std::size_t byte = 0;
    bool inText = false, low = false;
    if (e->button() == Qt::LeftButton && byteAt(e->position().toPoint(), byte, inText, low)) {
        core_.setCaret(byte, inText ? HexArea::Text : low ? HexArea::Low : HexArea::High);
        viewport()->update();
    }
}

bool HexView::typeCharacter(char16_t c)
{
    // Typing changes the byte under the caret alone; the caller's copy of it follows.
    const std::size_t at = core_.caret();
    // The caret is read before typing because the byte written back is the one it was on. A
    // read-only view still lets the core handle the key, but without changing anything.
    if (!(core_.typeChar(c, !editable()) & HexChanged))
        return false;
    // Relies on data_.bytes having the core's length, which SetData sets for both together.
    data_.bytes[at] = core_.data()[at];
    emit edited();
    return true;
}

void HexView::keyPressEvent(QKeyEvent* e)
{
    if (core_.length() == 0) {
        // With no bytes every key goes to the scroll area and the dialog.
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    // Tab moves the focus on, as in any other widget of the dialog.
    const auto key = hexKeyFor(e->key());
    if (key && *key != HexKey::Tab) {
        // Only Control is passed to the core as a modifier.
        core_.keyDown(*key, false, e->modifiers() & Qt::ControlModifier, !editable());
        // The caret stays in view, also after Ctrl+End, which scrolls only a page.
        core_.bringCaretIntoView();
    } else {
        // Only characters the text column shows are typed: printable ASCII (of which the pair
        // column takes the hexadecimal digits). Any other key goes on to the dialog.
        const QString text = e->text();
        const char16_t c = text.size() == 1 ? text.at(0).unicode() : u'\0';
        const bool plain = !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        // Keys with Control or Alt, non-printable characters, and characters the core refuses all
        // go to the base class, so the dialog's shortcuts still work.
        if (!plain || c < 0x20 || c >= 0x7F || !typeCharacter(c)) {
            QAbstractScrollArea::keyPressEvent(e);
            return;
        }
    }
    updateScrollBars();
    viewport()->update();
}

void HexView::wheelEvent(QWheelEvent* e)
{
    // One step of the wheel (120) moves scrollRatio lines; smaller steps add up.
    wheelRest_ += -e->angleDelta().y() / 120.0 * scrollRatio_;
    const int lines = static_cast<int>(wheelRest_);
    wheelRest_ -= lines;
    // Setting the bar's value moves the core through the connection made in the constructor.
    verticalScrollBar()->setValue(verticalScrollBar()->value() + lines);
    e->accept();
}

void HexView::contextMenuEvent(QContextMenuEvent* e)
{
    // Without loaded templates no menu is shown.
    if (templates_.empty())
        return;
    QMenu menu(this);
    QMenu* sub = menu.addMenu(QStringLiteral("模板"));
    for (int i = 0; i < static_cast<int>(templates_.size()); ++i) {
        QAction* a = sub->addAction(templates_[static_cast<std::size_t>(i)].name);
        a->setCheckable(true);
        a->setChecked(i == applied_);
        // A chosen template is laid over the bytes starting at the caret's byte.
        connect(a, &QAction::triggered, this, [this, i] { ApplyTemplate(i, core_.caret()); });
    }
    QAction* clear = menu.addAction(QStringLiteral("清除模板"));
    clear->setEnabled(applied_ >= 0);
    connect(clear, &QAction::triggered, this, [this] { ApplyTemplate(-1, 0); });
    menu.exec(e->globalPos());
}

bool HexView::viewportEvent(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        std::size_t byte = 0;
        bool inText = false, low = false;
        QString tip;
        if (byteAt(help->pos(), byte, inText, low)) {
            tip = fieldAt(byte);
            if (pageSize_ > 0 && !pageName_.isEmpty()) {
                const QString page =
                    QStringLiteral("%1 %2").arg(pageName_).arg(byte / static_cast<std::size_t>(pageSize_));
                tip = tip.isEmpty() ? page : page + QStringLiteral(": ") + tip;
            }
        }
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        // The tooltip event is always consumed here, and the tip is hidden when there is nothing
        // to show.
        return true;
    }
    return QAbstractScrollArea::viewportEvent(e);
}

} // namespace valkyn
