#pragma once
// The key rule of the debug windows and their dialogs: a key-down of Enter or Escape inside a
// window either becomes a key-down of Tab (the focus moves on, nothing closes or cancels) or is
// dropped. The filter watches the application's events for the window and its children, so it
// also sees the keys that an edit inside the window would take first. A multi-line text edit
// keeps Enter for its line break.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

namespace valkyn {

class DialogKeyFilter : public QObject {
    Q_OBJECT
public:
    enum class Mode { AsTab, Drop };
    // Installs itself for the life of `window` (it is the window's child). `keys` narrows the rule
    // to some of Enter (Qt::Key_Return, Qt::Key_Enter) and Escape.
    DialogKeyFilter(QWidget* window, Mode mode, QSet<int> keys = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape});
    ~DialogKeyFilter() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    Mode mode_;
    QSet<int> keys_;
};

} // namespace valkyn
