#pragma once
// A button that shows a colour and lets the user pick another from the colour chooser.
#include "settings/setting_info.h"

#include <QToolButton>

namespace valkyn {

class ColorButton : public QToolButton {
    Q_OBJECT
public:
    explicit ColorButton(QWidget* parent = nullptr);

    COLORREF color() const { return color_; }
    void setColor(COLORREF color);

    static QColor toQColor(COLORREF color);
    static COLORREF fromQColor(const QColor& color);

private:
    void choose();

    COLORREF color_ = 0;
};

} // namespace valkyn
