#pragma once
// The message boxes that a window's engine asks for from its tasks: each request is queued onto the
// user-interface thread and shown there over the window. Requests still queued when the window
// goes are dropped with it.
#include "engine/engine_ports.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace valkyn {

class WindowPrompt : public UserPrompt {
public:
    explicit WindowPrompt(QWidget* window) : window_(window) {}
    // Any thread.
    void showMessage(const std::u16string& text) override;

private:
    QPointer<QWidget> window_;
    QObject context_; // lives on the user-interface thread with the window
};

} // namespace valkyn
