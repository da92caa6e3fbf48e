#pragma once
// Sizes given in dialog units (a quarter of the average character width across, an eighth of the
// character height down) turned into pixels for a widget's font, so that a dialog keeps the
// proportions of its template whatever font it gets.
//
// The average width is that of the Latin letters, rounded, as the templates were measured: a
// font's own average width (QFontMetrics::averageCharWidth) counts in the wide glyphs of a font
// made for Chinese and would make every dialog half as wide again.
#include <QFontMetrics>
#include <QSize>
#include <QString>
#include <QWidget>

namespace valkyn {

inline int dialogBaseUnitAcross(const QFontMetrics& metrics)
{
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return (letters / 26 + 1) / 2;
}

inline QSize dialogUnitsToPixels(const QWidget& widget, int across, int down)
{
    const QFontMetrics metrics(widget.font());
    return {across * dialogBaseUnitAcross(metrics) / 4, down * metrics.height() / 8};
}

} // namespace valkyn
