#include "app/ctrl_s_filter.h"

#include <QKeyEvent>

namespace valkyn {

void CtrlSFilter::watch(QObject* widget)
{
    widget->installEventFilter(this);
    for (QObject* child : widget->findChildren<QObject*>())
        child->installEventFilter(this);
}

bool CtrlSFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_S && (key->modifiers() & Qt::ControlModifier)) {
            // Accepting the override keeps the shortcut from firing; the key press is dropped.
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace valkyn
