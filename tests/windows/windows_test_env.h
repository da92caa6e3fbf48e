#pragma once
// What the window tests share: the process's device model on the emulated loopback device "1-1"
// (bulk 0x01/0x81 and interrupt 0x02/0x82, looped back pairwise), recorded message boxes and file
// dialogs, and a window made active so that focus and keys behave as for a user.
#include "engine/dev_info_model.h"
#include "engine/message_bus.h"
#include "tests/support/qt/ui_test_doubles.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace valkyn::test {

inline const std::u16string kLoopbackInstanceId = u"USB\\VID_F055&PID_7900\\1-1";

// Opens the loopback device in the process's model (always on an emulated bus: these tests write
// to the device and must never reach real hardware). With `fresh`, on a new bus, so that no bytes
// of an earlier test wait in the loopback. False when it cannot be opened.
inline bool openEmulatedLoopback(bool fresh = false)
{
    auto& stack = usb::UsbStack::instance();
    auto& model = DevInfoModel::instance();
    if (fresh || !std::dynamic_pointer_cast<usb::EmulatedBus>(stack.backend())) {
        model.closeHandle();
        stack.replaceBackend(usb::EmulatedBus::withDefaultDevices());
    }
    if (!model.hasHandle() || model.getInstanceId() != kLoopbackInstanceId) {
        if (!model.enumerateDevices())
            return false;
        model.openInstance(kLoopbackInstanceId, false);
    }
    return model.hasHandle();
}

// Posted window messages run on the event loop, as in the program, for the life of this object.
class QueuedMessages {
public:
    QueuedMessages()
    {
        MessageBus::setDispatcher([](std::function<void()> closure) {
            QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
        });
    }
    ~QueuedMessages()
    {
        QCoreApplication::processEvents();
        MessageBus::setDispatcher({});
    }
    QueuedMessages(const QueuedMessages&) = delete;
    QueuedMessages& operator=(const QueuedMessages&) = delete;
};

inline bool showActive(QWidget& window)
{
    window.show();
    QApplication::setActiveWindow(&window);
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window, 10000);
}

// Waits on a condition with a generous deadline, running the event loop meanwhile.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace valkyn::test
