/*
 * A tool button whose icon is a bordered swatch of its COLORREF; a click opens the colour dialog,
 * and a valid choice redraws the swatch.
 */
#include "app/color_button.h"

#include <QColorDialog>
#include <QPainter>
#include <QPixmap>

namespace valkyn {

ColorButton::ColorButton(QWidget* parent) : QToolButton(parent)
{
    setIconSize(QSize(44, 14));
    setColor(0);
    connect(this, &QToolButton::clicked, this, &ColorButton::choose);
}

QColor ColorButton::toQColor(COLORREF color)
{
    // COLORREF keeps red in the low byte, then green, then blue; for example 0x00FF8000 gives red
    // 0, green 128, blue 255.
    return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

COLORREF ColorButton::fromQColor(const QColor& color)
{
    return makeColorRef(std::uint8_t(color.red()), std::uint8_t(color.green()), std::uint8_t(color.blue()));
}

void ColorButton::setColor(COLORREF color)
{
    // The top byte is masked off, so color() returns only the three colour bytes.
    color_ = color & 0xFFFFFF;
    QPixmap swatch(iconSize());
    swatch.fill(toQColor(color_));
    QPainter painter(&swatch);
    painter.setPen(Qt::darkGray);
    painter.drawRect(swatch.rect().adjusted(0, 0, -1, -1));
    setIcon(QIcon(swatch));
}

void ColorButton::choose()
{
    const QColor chosen = QColorDialog::getColor(toQColor(color_), this);
    // Cancelling the dialog returns an invalid colour, which keeps the current one.
    if (chosen.isValid())
        setColor(fromQColor(chosen));
}

} // namespace valkyn
