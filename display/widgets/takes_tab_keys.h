#pragma once
// TakesTabKeys: a widget that takes Tab and Shift+Tab as keys of its own. A widget moves the focus
// on Tab before its key handler sees the key; here the key press goes to keyPressEvent instead,
// which decides whether the focus moves on.
#include <QEvent>
#include <QKeyEvent>

namespace valkyn {

template <class Base>
class TakesTabKeys : public Base {
public:
    using Base::Base;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
                this->keyPressEvent(k);
                return true;
            }
        }
        return Base::event(e);
    }
};

} // namespace valkyn
