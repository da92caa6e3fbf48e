#include "windows/dialog_key_filter.h"

#include <QApplication>
#include <QKeyEvent>

namespace valkyn {

DialogKeyFilter::DialogKeyFilter(QWidget* window, Mode mode, QSet<int> keys)
    : QObject(window), window_(window), mode_(mode), keys_(std::move(keys))
{
    qApp->installEventFilter(this);
}

DialogKeyFilter::~DialogKeyFilter()
{
    qApp->removeEventFilter(this);
}

bool DialogKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const int k = key->key();
    if (!keys_.contains(k))
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !window_ || (widget != window_ && !window_->isAncestorOf(widget)))
        return false;
    // A multi-line edit that keeps Enter gets its line break.
    if (k != Qt::Key_Escape && widget->inherits("QPlainTextEdit"))
        return false;
    // A window inside this one (a nested panel with a rule of its own) decides for itself.
    for (QWidget* w = widget; w && w != window_; w = w->parentWidget())
        if (w->findChild<DialogKeyFilter*>(QString(), Qt::FindDirectChildrenOnly))
            return false;
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept(); // no shortcut takes the key away from the widget
        return true;
    }
    if (mode_ == Mode::AsTab) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &tab);
    }
    return true;
}

} // namespace valkyn
