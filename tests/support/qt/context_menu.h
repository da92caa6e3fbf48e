#pragma once
// Tests open a control's context menu the way a user does: a right click on the control, then a
// click on the item with the wanted text once the menu shows.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <stdexcept>
#include <string>

namespace valkyn::test {

// Right-clicks `widget` at `at` (widget coordinates) through its window, as the mouse does, so
// that the window turns the click into a context-menu request. The widget's window must be shown.
inline void rightClick(QWidget* widget, QPoint at)
{
    QWindow* window = widget->window()->windowHandle();
    if (!window)
        throw std::logic_error(std::string("right click on a ") + widget->metaObject()->className() +
                               " whose window is not shown");
    QTest::mouseClick(window, Qt::RightButton, {}, window->mapFromGlobal(widget->mapToGlobal(at)));
}

// Opens the context menu of `widget` with a right click at `at` and clicks its item `item` when
// the menu shows, whether the widget waits in the menu or returns at once. Returns the texts of
// the menu's items (separators left out) as the menu showed them. A right click that shows no
// menu, or a menu without that item, ends the test with an error that says so.
inline QStringList pickFromContextMenu(QWidget* widget, QPoint at, const QString& item)
{
    QStringList shown;
    bool done = false;
    bool found = false;
    // The menu is looked for from the event loop: a widget that runs the menu in a loop of its own
    // returns from the click only after the menu has closed.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        watch.stop();
        done = true;
        QAction* wanted = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            shown << action->text();
            if (!wanted && action->text() == item)
                wanted = action;
        }
        found = wanted != nullptr;
        if (wanted)
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(wanted).center());
        else
            menu->close();
    });
    watch.start();
    rightClick(widget, at);
    const bool shownInTime = QTest::qWaitFor([&] { return done; });
    watch.stop();
    if (!shownInTime)
        throw std::logic_error(std::string("no menu shown on a right click on a ") + widget->metaObject()->className());
    if (!found)
        throw std::logic_error("no item \"" + item.toStdString() + "\" in the menu \"" +
                               shown.join(QStringLiteral("|")).toStdString() + "\"");
    return shown;
}

} // namespace valkyn::test
