/*
 * Paints the check list's horizontal header. Every section, and the empty strip after the last
 * one, is filled with a top-to-bottom gradient that darkens by a fixed step per pixel row. Titles
 * are drawn in their own pixel-sized font with the alignment character handed over by the list,
 * and section 0 carries a check box that shows the check-all state the list toggles. titleWidth
 * measures exactly the room paintSection takes, and the list uses it as a floor for column widths;
 * sizeHint raises the height so the title font fits.
 */
#include "windows/flow/ec_list_ctrl_header.h"

#include "platform/ui/dpi_scale.h"
#include "windows/flow/check_box_painter.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace valkyn {

namespace {

const QColor kHeaderTick(51, 153, 51);

Qt::Alignment horizontalAlignment(char c)
{
    switch (c) {
    case '0': return Qt::AlignLeft;
    case '2': return Qt::AlignRight;
    default: return Qt::AlignHCenter;
    }
}

} // namespace

CECListCtrlHeader::CECListCtrlHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent), dpi_(DpiScale)
{
    // Sections must be clickable for sectionClicked to reach the list's check-all toggle.
    setSectionsClickable(true);
    setHighlightSections(false);
}

void CECListCtrlHeader::SetCheckAll(int state)
{
    checkAll_ = state;
    viewport()->update();
}

void CECListCtrlHeader::SetHeightFactor(float factor)
{
    heightFactor_ = factor;
    // updateGeometry makes the layout ask sizeHint again with the new factor.
    updateGeometry();
}

void CECListCtrlHeader::SetColors(int red, int green, int blue, int step)
{
    red_ = red;
    green_ = green;
    blue_ = blue;
    step_ = step;
    viewport()->update();
}

void CECListCtrlHeader::SetFontSize(int height, int width)
{
    fontHeight_ = height;
    fontWidth_ = width;
    viewport()->update();
}

void CECListCtrlHeader::addColumn(const QString& title, char alignment, int sortType)
{
    titles_ << title;
    alignments_.push_back(alignment);
    // The sort type is appended as its decimal text.
    sortTypes_ += std::to_string(sortType);
}

QFont CECListCtrlHeader::titleFont() const
{
    QFont font(QStringLiteral("黑体"));
    // Only fontHeight_ sets the size, at least 1 pixel, so a zero or negative height still gives a
    // usable font.
    font.setPixelSize(std::max(1, fontHeight_));
    return font;
}

int CECListCtrlHeader::titleWidth(int logicalIndex) const
{
    if (logicalIndex < 0 || logicalIndex >= titles_.size())
        return 0;
    // The room the painting takes off the heading's rectangle: the check box of the first, 3 pixels
    // on a side the title is aligned to, and a pixel each side for the dividing lines.
    int taken = 2 + 2 * 3;
    // At DPI 1.0, a first heading whose title measures 40 pixels needs 40 + 8 + 19 = 67.
    if (logicalIndex == 0 && headerCheck_)
        taken += static_cast<int>(19 * dpi_);
    return QFontMetrics(titleFont()).horizontalAdvance(titles_[logicalIndex]) + taken;
}

int CECListCtrlHeader::defaultHeight() const
{
    return QHeaderView::sizeHint().height();
}

QSize CECListCtrlHeader::sizeHint() const
{
    QSize size = QHeaderView::sizeHint();
    // The factor scales the height Qt gives for the widget's font; the titles are painted in a
    // font of their own, whose whole line (descenders included) has to fit with a pixel or two
    // above and below.
    const int titleLine = QFontMetrics(titleFont()).height() + 4;
    // With the default factor 1.5, a Qt height of 24 becomes 36, unless the title line plus 4
    // pixels is taller.
    size.setHeight(std::max(static_cast<int>(size.height() * heightFactor_), titleLine));
    return size;
}

void CECListCtrlHeader::paintGradient(QPainter& painter, const QRect& rect) const
{
    int r = red_, g = green_, b = blue_;
    // Each pixel row is one step darker in every channel, clamped at 0, so a step of 0 gives a
    // flat fill. Starting at left + 1 leaves the leftmost pixel column unpainted.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        painter.fillRect(QRect(QPoint(rect.left() + 1, y), QPoint(rect.right(), y)), QColor(r, g, b));
        r = std::max(0, r - step_);
        g = std::max(0, g - step_);
        b = std::max(0, b - step_);
    }
}

void CECListCtrlHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (!rect.isValid())
        return;
    painter->save();
    paintGradient(*painter, rect);
    painter->setFont(titleFont());
    painter->setPen(textColor_);

    QRect text = rect;
    if (logicalIndex == 0 && headerCheck_) {
        CheckBoxLook look{4, dpi_, kHeaderTick, 3};
        paintCheckBox(*painter, rect, look, palette().color(QPalette::Base), checkAll_ != 0);
        // Same DPI-scaled 19 pixels that titleWidth reserves for the box.
        text.setLeft(text.left() + static_cast<int>(19 * dpi_));
    }
    // A section with no recorded alignment is centred.
    const char align = logicalIndex < static_cast<int>(alignments_.size()) ? alignments_[logicalIndex] : '1';
    if (align == '0')
        text.setLeft(text.left() + 3);
    else if (align == '2')
        text.setRight(text.right() - 3);
    const int textHeight = painter->fontMetrics().height();
    // Centres the title line vertically the same way the list's cells do.
    text.setTop(text.top() + (rect.height() - textHeight) / 2);
    const QString title = logicalIndex < titles_.size() ? titles_[logicalIndex] : QString();
    painter->drawText(text, horizontalAlignment(align) | Qt::AlignTop | Qt::TextSingleLine, title);
    painter->restore();
}

void CECListCtrlHeader::paintEvent(QPaintEvent* e)
{
    QHeaderView::paintEvent(e);
    // The strip right of the last heading gets the same gradient.
    int right = -1;
    // Scans visual positions from the right for the last visible section. If every section is
    // hidden, right stays -1 and the whole viewport gets the gradient.
    for (int i = count() - 1; i >= 0; --i) {
        const int logical = logicalIndex(i);
        if (isSectionHidden(logical))
            continue;
        right = sectionViewportPosition(logical) + sectionSize(logical) - 1;
        break;
    }
    const int width = viewport()->width();
    // Nothing is left to fill when the sections reach the viewport's right edge.
    if (right + 1 >= width)
        return;
    QPainter painter(viewport());
    paintGradient(painter, QRect(QPoint(right + 1, 0), QPoint(width - 1, viewport()->height() - 1)));
}

} // namespace valkyn
