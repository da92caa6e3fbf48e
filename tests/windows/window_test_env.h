#pragma once
// What the window tests share: the process's device model on the emulated loopback device "1-1"
// (bulk 0x01/0x81 and interrupt 0x02/0x82, looped back pairwise), recorded message boxes and file
// dialogs, a window made active so that focus and keys behave as for a user, and the Qt tests' wait
// that delivers the engines' messages. The debug-window tests take all of it, with a recording output
// pane and the settings at their defaults, from the fixture WindowTestEnv.
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/message_bus.h"
#include "engine/text_utils.h"
#include "engine/usb_endpoints.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"
#include "settings/setting_info.h"
#include "tests/support/emulated_loopback.h"
#include "tests/support/qt/qt_test_support.h"
#include "tests/support/qt/ui_test_doubles.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace valkyn::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pattern(std::size_t n, std::uint32_t seed)
{
    Bytes v(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

inline Bytes readFile(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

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
    if (!model.hasHandle() || model.getInstanceId() != kLoopbackId) {
        if (!model.enumerateDevices())
            return false;
        model.openInstance(kLoopbackId, false);
    }
    return model.hasHandle();
}

// The model index of the endpoint with this address (bit 7 set for IN); -1 when none.
inline int endpointIndexOf(std::uint8_t address)
{
    auto& model = DevInfoModel::instance();
    for (int i = 0; i < model.getEndpointCount(); ++i) {
        const auto e = model.getEndpoint(i);
        if (e && e->number == (address & 0x0F) && e->direction == ((address & 0x80) ? kEndpointIn : kEndpointOut))
            return i;
    }
    return -1;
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

class WindowTestEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openEmulatedLoopback(true)) << "the emulated loopback device did not open";
        AppSettings = SettingInfo{};
        AppSettings.MemorySetting.BufferDirectory = utf8ToWide(dir.path().string());
        // Reads wait long enough for a writer on a loaded machine.
        AppSettings.BaseSetting.iReadTimeout = 2000;
        AppSettings.BaseSetting.iWriteTimeout = 2000;
        PersonalSettingChanged = true;
        BaseSettingChanged = true;
        savedSelection = SelectedEndpoints;
    }
    void TearDown() override
    {
        SelectedEndpoints = savedSelection;
        MessageBus::deliverPending();
        DevInfoModel::instance().closeHandle();
    }

    static int indexOf(std::uint8_t address) { return endpointIndexOf(address); }
    static int controlIndex() { return DevInfoModel::instance().getEndpointCount() - 1; }
    static KX790_HANDLE handle() { return DevInfoModel::instance().getHandle(); }

    TempDir dir{"valkyn-window"};
    ui::ScopedUiDoubles doubles;
    RecordingLogReceiver log;
    std::set<int> savedSelection;
};

} // namespace valkyn::test
