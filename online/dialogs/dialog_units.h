#pragma once
// Sizes given in dialog units (a quarter of the average character width across, an eighth of the
// character height down) turned into pixels for a widget's font, so that a dialog keeps the
// proportions of its template whatever font it gets.
#include <QFontMetrics>
#include <QSize>
#include <QWidget>

namespace valkyn {

inline QSize dialogUnitsToPixels(const QWidget& widget, int across, int down)
{
    const QFontMetrics metrics(widget.font());
    return {across * metrics.averageCharWidth() / 4, down * metrics.height() / 8};
}

} // namespace valkyn
