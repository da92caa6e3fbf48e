/*
 * An event filter that turns key presses of a chosen set (normally Enter and Escape) into a Tab
 * for the focused widget, or swallows them. install puts one filter, owned by root, on root and on
 * every widget below it at the time of the call; installOn puts one on a single widget. Both the
 * ShortcutOverride and the KeyPress of a listed key are consumed.
 */
#include "windows/dialog_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

namespace valkyn {

QSet<int> enterAndEscape()
{
    return {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
}

DialogKeyFilter::DialogKeyFilter(QObject* parent, Action action, QSet<int> keys)
    : QObject(parent), action_(action), keys_(std::move(keys))
{
}

void DialogKeyFilter::install(QWidget* root, Action action, QSet<int> keys)
{
    auto* filter = new DialogKeyFilter(root, action, std::move(keys));
    root->installEventFilter(filter);
    // Widgets created after this call get no filter.
    for (QWidget* child : root->findChildren<QWidget*>())
        child->installEventFilter(filter);
}

void DialogKeyFilter::installOn(QWidget* widget, Action action, QSet<int> keys)
{
    widget->installEventFilter(new DialogKeyFilter(widget, action, std::move(keys)));
}

bool DialogKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!keys_.contains(key->key()))
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Claimed here so that no shortcut takes the key before the key press arrives.
        event->accept();
        return true;
    }
    if (action_ == Action::Tab) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // The Tab goes to the focus widget of the watched widget's top-level window, or to that
        // window itself when nothing has focus.
        if (QWidget* target = widget ? widget->window() : nullptr) {
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QWidget* focus = target->focusWidget() ? target->focusWidget() : target;
            QCoreApplication::sendEvent(focus, &tab);
        }
    }
    // Both actions return true, so the original key never reaches the watched widget.
    return true;
}

} // namespace valkyn
