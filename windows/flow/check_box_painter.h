#pragma once
// The small check box that the check list draws in its check column and in the header of its
// first column: a square of trunc(15 x dpi) pixels with a one-pixel frame and a tick made of short
// vertical strokes, first down to the left, then up to the left.
#include <QColor>
#include <QRect>

class QPainter;

namespace valkyn {

struct CheckBoxLook {
    int leftOffset = 0;    // from the cell's left edge
    double dpi = 1.0;      // scales the box and the tick's place
    QColor tick;           // pen of the tick
    int strokeLength = -1; // pixels of each stroke; -1: trunc(3 x dpi)
};

// The box for a cell: empty when the cell is empty.
QRect checkBoxRect(const QRect& cell, const CheckBoxLook& look);

// Draws the box on fill with the frame colour, and the tick when ticked.
void paintCheckBox(QPainter& painter, const QRect& cell, const CheckBoxLook& look, const QColor& fill, bool ticked);

// The frame colour of every box.
inline const QColor kCheckBoxFrame(96, 135, 142);

} // namespace valkyn
