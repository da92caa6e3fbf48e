/*
 * Places and paints a check box sized by dpi. checkBoxRect gives a square of trunc(15 × dpi)
 * pixels, centred vertically in the cell. paintCheckBox fills that square, frames it, and for a
 * ticked box draws the tick as one-pixel vertical strokes that step down-left and then up-left.
 */
#include "windows/flow/check_box_painter.h"

#include <QPainter>

namespace valkyn {

QRect checkBoxRect(const QRect& cell, const CheckBoxLook& look)
{
    if (cell.isEmpty())
        return {};
    // The side is truncated: at dpi 1.5 it is trunc(22.5) = 22 pixels.
    const int side = static_cast<int>(15 * look.dpi);
    const int left = cell.left() + look.leftOffset;
    // Centred vertically: a cell 20 high with side 15 gives top = cell.top() + 2. A cell shorter
    // than the side lets the box stick out above and below.
    const int top = cell.top() + (cell.height() - side) / 2;
    return QRect(left, top, side, side);
}

void paintCheckBox(QPainter& painter, const QRect& cell, const CheckBoxLook& look, const QColor& fill, bool ticked)
{
    const QRect box = checkBoxRect(cell, look);
    if (box.isEmpty())
        return;
    // The pen, brush and antialiasing changed below are restored at the end, so the caller's
    // painter settings come back unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(box, fill);
    painter.setPen(QPen(kCheckBoxFrame, 1));
    painter.setBrush(Qt::NoBrush);
    // An aliased one-pixel pen draws a rectangle one pixel wider and taller than the one given, so
    // the shrunk rect puts the frame on the box's last column and row.
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    if (ticked) {
        painter.setPen(QPen(look.tick, 1));
        int x = static_cast<int>(box.left() + 10 * look.dpi);
        int y = static_cast<int>(box.top() + 4 * look.dpi);
        const auto strokeEnd = [&](int from) {
            return look.strokeLength < 0 ? static_cast<int>(from + 3 * look.dpi) : from + look.strokeLength;
        };
        // A stroke covers its start and stops one pixel short of its end point.
        const auto stroke = [&] {
            const int end = strokeEnd(y);
            if (end > y)
                painter.drawLine(x, y, x, end - 1);
        };
        // The loop bounds compare against doubles. At dpi 1 the strokes start at left+10..left+7
        // on rows top+4..top+7, and then at left+6..left+4 on rows top+8..top+6.
        for (int i = 0; i < 4 * look.dpi; ++i) {
            stroke();
            --x;
            ++y;
        }
        for (int i = 0; i < 3 * look.dpi; ++i) {
            stroke();
            --x;
            --y;
        }
    }
    painter.restore();
}

} // namespace valkyn
