#pragma once
// What the debug-window tests share: the emulated bus with its default devices and the loopback
// device open in the device model, recorded message boxes and file dialogs, a recording output
// pane, the settings at their defaults, and a wait that delivers the engines' messages.
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/message_bus.h"
#include "engine/text_utils.h"
#include "engine/usb_endpoints.h"
#include "tests/support/qt/ui_test_doubles.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"
#include "settings/setting_info.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace valkyn::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kDeadlineMs = 30000;
inline const std::u16string kLoopbackId = u"USB\\VID_F055&PID_7900\\1-1";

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

class WindowTestEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Always the emulated bus: these tests write to the device and must never reach hardware.
        usb::UsbStack::instance().replaceBackend(usb::EmulatedBus::withDefaultDevices());
        auto& model = DevInfoModel::instance();
        model.closeHandle();
        ASSERT_TRUE(model.enumerateDevices());
        model.openInstance(kLoopbackId, false);
        ASSERT_TRUE(model.hasHandle()) << "the emulated loopback device did not open";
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

    // The model index of the endpoint with this address (bit 7 set for IN); -1 when none.
    static int indexOf(std::uint8_t address)
    {
        auto& model = DevInfoModel::instance();
        for (int i = 0; i < model.getEndpointCount(); ++i) {
            const auto e = model.getEndpoint(i);
            if (e && e->number == (address & 0x0F) && e->direction == ((address & 0x80) ? kEndpointIn : kEndpointOut))
                return i;
        }
        return -1;
    }
    static int controlIndex() { return DevInfoModel::instance().getEndpointCount() - 1; }
    static KX790_HANDLE handle() { return DevInfoModel::instance().getHandle(); }

    // Waits with a deadline, delivering the engines' messages meanwhile.
    static bool waitFor(const std::function<bool()>& condition)
    {
        return QTest::qWaitFor(
            [&] {
                MessageBus::deliverPending();
                return condition();
            },
            kDeadlineMs);
    }

    TempDir dir{"valkyn-window"};
    ui::ScopedUiDoubles doubles;
    RecordingLogReceiver log;
    std::set<int> savedSelection;
};

} // namespace valkyn::test
