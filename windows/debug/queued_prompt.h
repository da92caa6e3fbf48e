#pragma once
// The message boxes that engines ask for, shown on the user-interface thread: a request from any
// thread is queued onto the event loop and shown there over the parent window. Requests still
// queued when the prompt goes are dropped.
#include "engine/engine_ports.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace valkyn {

class QueuedPrompt final : public UserPrompt {
public:
    // Made on the user-interface thread.
    explicit QueuedPrompt(QWidget* parent) : parent_(parent) {}
    void showMessage(const std::u16string& text) override;

private:
    QPointer<QWidget> parent_;
    QObject context_; // lives on the user-interface thread; its end drops queued requests
};

} // namespace valkyn
