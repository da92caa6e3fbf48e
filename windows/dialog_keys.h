#pragma once
// Key handling that dialogs and pages apply before their controls see a key: Enter and Escape are
// turned into Tab (the focus moves on) or swallowed, so that neither presses a button nor closes
// the dialog.
#include <QObject>
#include <QSet>

class QWidget;

namespace valkyn {

class DialogKeyFilter : public QObject {
    Q_OBJECT
public:
    enum class Action { Tab, Swallow };

    // Filters the key presses of `keys` on root and on every widget below it at this moment.
    static void install(QWidget* root, Action action, QSet<int> keys);
    // Filters them on the one widget.
    static void installOn(QWidget* widget, Action action, QSet<int> keys);

    DialogKeyFilter(QObject* parent, Action action, QSet<int> keys);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Action action_;
    QSet<int> keys_;
};

// Enter (both keys) and Escape.
QSet<int> enterAndEscape();

} // namespace valkyn
