#pragma once
// The emulated device the engine and chain benchmarks read from and write to.
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace valkyn::bench {

// The bus as the benchmarks see it: the emulated bus, with every byte written to an OUT endpoint
// read (summed into a checksum) before the transfer goes on, as a device takes the bytes off the
// bus. The emulated sink itself keeps nothing, so without this a write would cost only its call,
// and a bare loop of writes would move "data" faster than memory can be read.
class ReadingBus final : public usb::UsbBackend {
public:
    explicit ReadingBus(std::shared_ptr<usb::UsbBackend> bus) : bus_(std::move(bus)) {}

    // The sum of every 64-bit word (and trailing byte) written so far.
    std::uint64_t checksum() const { return checksum_.load(std::memory_order_relaxed); }

    std::string name() const override { return bus_->name(); }
    usb::UsbError listDevices(std::vector<usb::UsbDeviceInfo>& out) override { return bus_->listDevices(out); }
    usb::UsbError open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                       std::unique_ptr<usb::UsbSession>& out) override
    {
        std::unique_ptr<usb::UsbSession> session;
        const usb::UsbError error = bus_->open(sysName, interfaces, session);
        if (session)
            out = std::make_unique<Session>(std::move(session), checksum_);
        return error;
    }
    usb::UsbError stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                                   std::vector<std::uint8_t>& out) override
    {
        return bus_->stringDescriptor(sysName, index, langId, out);
    }
    usb::UsbError detachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) override
    {
        return bus_->detachKernelDriver(sysName, interfaceNumber);
    }
    usb::UsbError attachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) override
    {
        return bus_->attachKernelDriver(sysName, interfaceNumber);
    }
    std::unique_ptr<Subscription> subscribe(HotplugCallback callback) override
    {
        return bus_->subscribe(std::move(callback));
    }

private:
    class Session final : public usb::UsbSession {
    public:
        Session(std::unique_ptr<usb::UsbSession> inner, std::atomic<std::uint64_t>& checksum)
            : inner_(std::move(inner)), checksum_(checksum)
        {}
        usb::UsbError transfer(usb::TransferRequest& request) override
        {
            read(request);
            return inner_->transfer(request);
        }
        usb::UsbError submit(usb::TransferRequest& request, TransferDone done) override
        {
            read(request);
            return inner_->submit(request, std::move(done));
        }
        usb::UsbError control(const usb::SetupPacket& setup, std::span<std::uint8_t> data,
                              std::chrono::milliseconds timeout, std::size_t& transferred) override
        {
            return inner_->control(setup, data, timeout, transferred);
        }
        void abort(std::uint8_t endpointAddress) override { inner_->abort(endpointAddress); }
        // The inner session's transfers are this one's: it raises the count under its own lock.
        void cancelCalls(std::uint8_t endpointAddress, std::atomic<std::uint64_t>& aborts) override
        {
            inner_->cancelCalls(endpointAddress, aborts);
        }
        usb::UsbError clearHalt(std::uint8_t endpointAddress) override { return inner_->clearHalt(endpointAddress); }
        usb::UsbError resetDevice() override { return inner_->resetDevice(); }
        bool attached() const override { return inner_->attached(); }

    private:
        void read(const usb::TransferRequest& request)
        {
            if (request.endpointAddress & 0x80)
                return;
            const std::uint8_t* bytes = request.buffer;
            const std::size_t n = request.length;
            std::uint64_t sum = 0;
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, 8);
                sum += word;
            }
            for (; i < n; ++i)
                sum += bytes[i];
            checksum_.fetch_add(sum, std::memory_order_relaxed);
        }
        std::unique_ptr<usb::UsbSession> inner_;
        std::atomic<std::uint64_t>& checksum_;
    };

    std::shared_ptr<usb::UsbBackend> bus_;
    std::atomic<std::uint64_t> checksum_{0};
};

// Device "1-1" with the given interfaces on an emulated bus of its own (read through ReadingBus),
// opened with time-outs of one second; closed again at the end.
class PluggedDevice {
public:
    explicit PluggedDevice(const std::vector<usb::emu::InterfaceDef>& interfaces)
    {
        using namespace usb;
        bus_ = std::make_shared<EmulatedBus>();
        reading_ = std::make_shared<ReadingBus>(bus_);
        UsbStack::instance().replaceBackend(reading_);
        EmulatedDeviceSpec s;
        s.sysName = "1-1";
        s.deviceDescriptor = emu::deviceDescriptor(EmulatedBus::kDefaultVendorId, EmulatedBus::kLoopbackProductId);
        s.configDescriptor = emu::configDescriptor(interfaces);
        device = bus_->plug(std::move(s));
        UsbError error{};
        handle = UsbStack::instance().open("1-1", {}, error);
        KX790SetTimeoutEx(handle, 1000, 1000, 1000, 1000);
    }
    ~PluggedDevice() { usb::UsbStack::instance().close(handle); }
    PluggedDevice(const PluggedDevice&) = delete;
    PluggedDevice& operator=(const PluggedDevice&) = delete;

    std::shared_ptr<usb::EmulatedDevice> device;
    KX790_HANDLE handle = usb::kInvalidHandle;
    // What the writes carried, summed (see ReadingBus).
    std::uint64_t writtenChecksum() const { return reading_->checksum(); }
    // The emulated bus under the reading one, for plugging further devices beside this one (the
    // stack's backend is the reading bus, which forwards to it).
    usb::EmulatedBus& bus() const { return *bus_; }

private:
    std::shared_ptr<usb::EmulatedBus> bus_;
    std::shared_ptr<ReadingBus> reading_;
};

} // namespace valkyn::bench
