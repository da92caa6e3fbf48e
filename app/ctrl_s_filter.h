#pragma once
// Swallows Ctrl+S in the widgets it watches, so that the frame's Ctrl+S shortcut does nothing
// while a pane has the focus.
#include <QObject>

namespace valkyn {

class CtrlSFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Watches `widget` and its children as they are now.
    void watch(QObject* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace valkyn
