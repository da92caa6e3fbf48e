#pragma once
// Fixture: a fresh emulated bus with the default devices behind the whole USB stack; and what the
// platform tests of every backend share: a read on another thread, driver command blocks, and
// session doubles over a backend's own sessions.
#include "platform/sys/last_error.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace valkyn::usb::test {

class EmulatedBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = EmulatedBus::withDefaultDevices();
        UsbStack::instance().replaceBackend(bus);
        DeviceSetup::instance().refresh();
    }
    void TearDown() override
    {
        UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices());
        DeviceSetup::instance().restoreDetachedDrivers();
    }
    // Opens a served device or function by its sysfs name (first maker path of it).
    Handle openBySysName(const std::string& sysName, std::size_t function = 0)
    {
        auto& setup = DeviceSetup::instance();
        setup.refresh();
        auto paths = setup.makerInterfacePathsOf(sysName);
        if (paths.size() <= function)
            return kInvalidHandle;
        return setup.openInterface(paths[function]);
    }
    std::shared_ptr<EmulatedBus> bus;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Plugs "1-3", a device whose interface 0 a kernel driver ("vendorserial") serves.
inline std::shared_ptr<EmulatedDevice> plugServedByKernelDriver(EmulatedBus& bus)
{
    EmulatedDeviceSpec s;
    s.sysName = "1-3";
    s.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7910);
    s.configDescriptor =
        emu::configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 64}, {0x81, TransferType::Bulk, 64}}}});
    s.kernelDrivers = {{0, "vendorserial"}};
    return bus.plug(std::move(s));
}

// Reads once on another thread: the driver call's result and the error it left.
inline std::future<std::pair<int, int>> readLater(Handle handle, std::uint8_t endpoint, std::uint32_t size = 512)
{
    return std::async(std::launch::async, [handle, endpoint, size] {
        std::vector<std::uint8_t> buf(size);
        std::uint32_t n = size;
        const int r = KX790ReadEndP(handle, endpoint, buf.data(), &n);
        return std::make_pair(r, sys::lastError());
    });
}

// A driver command block for a control request: function, length, the 8 setup bytes, then room
// for the data phase (holding `out` for an OUT request).
inline std::vector<std::uint8_t> controlBlock(std::vector<std::uint8_t> setup, std::vector<std::uint8_t> out = {})
{
    const std::uint16_t wLength = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    std::vector<std::uint8_t> block(16 + wLength);
    const std::uint32_t function = kCmdControlTransfer, length = wLength + 8u;
    std::memcpy(block.data(), &function, 4);
    std::memcpy(block.data() + 4, &length, 4);
    std::copy(setup.begin(), setup.end(), block.begin() + 8);
    std::copy(out.begin(), out.end(), block.begin() + 16);
    return block;
}

// Resets an endpoint (number, direction) through the driver command; the bytes it returns.
inline std::uint32_t resetEndpoint(Handle handle, std::uint8_t number, bool out)
{
    std::uint8_t block[12] = {};
    const std::uint32_t function = kCmdResetEndpoint, length = 4, value = 2u * number + 14u + (out ? 1u : 0u);
    std::memcpy(block, &function, 4);
    std::memcpy(block + 4, &length, 4);
    std::memcpy(block + 8, &value, 4);
    return KX790DriverCommand(handle, block);
}

// A session that hands every call to another; a double overrides what it changes.
class ForwardingSession : public UsbSession {
public:
    explicit ForwardingSession(std::unique_ptr<UsbSession> inner) : inner_(std::move(inner)) {}
    UsbError transfer(TransferRequest& r) override { return inner_->transfer(r); }
    UsbError control(const SetupPacket& s, std::span<std::uint8_t> d, std::chrono::milliseconds t,
                     std::size_t& n) override
    {
        return inner_->control(s, d, t, n);
    }
    UsbError submit(TransferRequest& r, TransferDone done) override { return inner_->submit(r, std::move(done)); }
    void abort(std::uint8_t address) override { inner_->abort(address); }
    // The inner session's transfers are this one's: it raises the count under its own lock.
    void cancelCalls(std::uint8_t address, std::atomic<std::uint64_t>& aborts) override
    {
        inner_->cancelCalls(address, aborts);
    }
    UsbError clearHalt(std::uint8_t address) override { return inner_->clearHalt(address); }
    UsbError resetDevice() override { return inner_->resetDevice(); }
    bool attached() const override { return inner_->attached(); }

protected:
    UsbSession& inner() { return *inner_; }

private:
    std::unique_ptr<UsbSession> inner_;
};

// A backend whose devices are another's, each session it opens wrapped by `wrap` (in a double).
class WrappingBus final : public UsbBackend {
public:
    using Wrap = std::function<std::unique_ptr<UsbSession>(std::unique_ptr<UsbSession>)>;
    WrappingBus(std::shared_ptr<UsbBackend> inner, Wrap wrap) : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    std::string name() const override { return inner_->name(); }
    UsbError listDevices(std::vector<UsbDeviceInfo>& out) override { return inner_->listDevices(out); }
    UsbError open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                  std::unique_ptr<UsbSession>& out) override
    {
        std::unique_ptr<UsbSession> session;
        const UsbError e = inner_->open(sysName, interfaces, session);
        if (e == UsbError::Success)
            out = wrap_(std::move(session));
        return e;
    }
    UsbError stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                              std::vector<std::uint8_t>& out) override
    {
        return inner_->stringDescriptor(sysName, index, langId, out);
    }
    UsbError detachKernelDriver(const std::string& sysName, std::uint8_t i) override
    {
        return inner_->detachKernelDriver(sysName, i);
    }
    UsbError attachKernelDriver(const std::string& sysName, std::uint8_t i) override
    {
        return inner_->attachKernelDriver(sysName, i);
    }
    std::unique_ptr<Subscription> subscribe(HotplugCallback callback) override
    {
        return inner_->subscribe(std::move(callback));
    }

private:
    std::shared_ptr<UsbBackend> inner_;
    Wrap wrap_;
};

} // namespace valkyn::usb::test
