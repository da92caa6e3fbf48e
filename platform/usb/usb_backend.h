#pragma once
// The backend contract of the USB layer. A backend is a bus: it lists the devices present (as the
// kernel's sysfs would describe them), opens one for transfers, answers string-descriptor requests,
// detaches and re-attaches kernel drivers, and reports arrival and removal. Two implementations
// exist: LinuxBackend (libusb-1.0 + sysfs) and EmulatedBus (an in-process bus for tests and for
// machines without USB hardware).
//
// The core above (UsbStack, OpenDevice, DeviceSetup) checks handles, endpoints and lengths before
// it calls a backend, so backends need not repeat those checks. Every method may be called from any
// thread unless it says otherwise; no method is called with a lock of the core held, except where
// said. Results are UsbError values; optional operations return UsbError::NotSupported.
#include "platform/usb/usb_error.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace valkyn::usb {

// Speed as the hub driver numbers it: 0 low, 1 full, 2 high, 3 super (and above).
enum class UsbSpeed : std::uint8_t { Low = 0, Full = 1, High = 2, Super = 3, SuperPlus = 4 };

// Transfer types as in bmAttributes & 3.
enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// One interface of the active configuration (alternate setting 0).
struct UsbInterfaceInfo {
    std::uint8_t number = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::string sysName; // sysfs name of the interface, e.g. "1-2:1.0"
    std::string driver;  // bound kernel driver, empty when none ("usbfs" when a program claimed it)
    std::string text;    // the interface string (sysfs "interface"), empty when none
};

// One device on the bus, as sysfs describes it. Root hubs are listed too (parentSysName empty).
struct UsbDeviceInfo {
    std::string sysName;       // "1-2.3", root hubs "usb1"
    std::string parentSysName; // the hub the device hangs on; empty for a root hub
    std::uint8_t busNumber = 0;
    std::uint8_t deviceAddress = 0;
    std::uint8_t portNumber = 0; // port on the parent hub (last element of the port path); 0 for root hubs
    UsbSpeed speed = UsbSpeed::Full;
    std::vector<std::uint8_t> deviceDescriptor;               // 18 bytes as the device sent them
    std::vector<std::vector<std::uint8_t>> configDescriptors; // every configuration, whole, raw
    std::uint8_t activeConfiguration = 0;                     // bConfigurationValue, 0 when unconfigured
    std::string manufacturer, product, serial;                // string texts the kernel read, empty when none
    std::vector<UsbInterfaceInfo> interfaces;                 // interfaces of the active configuration
    bool isHub() const { return deviceDescriptor.size() >= 5 && deviceDescriptor[4] == 9; }
    std::uint16_t vendorId() const;
    std::uint16_t productId() const;
    // The active configuration's descriptor (empty when none).
    const std::vector<std::uint8_t>& activeConfigDescriptor() const;
};

// The setup packet of a control transfer. On the wire its eight bytes come in this order, the
// words little-endian.
struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    // Bit 7: device to host.
    bool isIn() const { return (bmRequestType & 0x80) != 0; }
    // Bits 6-5: 0 standard, 1 class, 2 vendor, 3 reserved.
    int type() const { return (bmRequestType >> 5) & 3; }
    // Bits 4-0: 0 device, 1 interface, 2 endpoint, 3 other.
    int recipient() const { return bmRequestType & 0x1F; }
    std::array<std::uint8_t, 8> bytes() const;
    static SetupPacket fromBytes(const std::uint8_t* eight);
    bool operator==(const SetupPacket&) const = default;
};

// One transfer on a non-control endpoint. `length` is a request the core has already shaped (for
// IN endpoints a whole number of maximum-size packets). `transferred` is filled also on failure:
// bytes that moved before a time-out, abort or unplug are counted, never dropped.
struct TransferRequest {
    std::uint8_t endpointAddress = 0; // bit 7 set for IN
    TransferType type = TransferType::Bulk;
    std::uint8_t* buffer = nullptr;
    std::size_t length = 0;
    std::chrono::milliseconds timeout{1000}; // always finite (> 0)
    std::size_t transferred = 0;
    // A call's abort count (transfer() only): once `*aborts` is no longer `abortCount`, the call
    // has been ended. The session looks at it where it starts the transfer, under the lock that
    // cancelCalls raises the count under, so that one cancellation ends exactly the calls that
    // began before it. Null: no count.
    const std::atomic<std::uint64_t>* aborts = nullptr;
    std::uint64_t abortCount = 0;
    bool callEnded() const { return aborts && aborts->load(std::memory_order_acquire) != abortCount; }
};

// An opened device with its interfaces claimed. Made by UsbBackend::open; destroyed by the core
// when the last handle referring to it is closed and no transfer runs on it.
class UsbSession {
public:
    virtual ~UsbSession() = default;

    // Runs one transfer to its end. Thread: any; a read and a write (and several endpoints) may
    // run at once. Blocks until the transfer completes, the time-out runs out, the endpoint is
    // aborted or the device goes. Results: Success, Timeout, Cancelled, Pipe (stall), NoDevice,
    // Overflow, Io. `request.transferred` is set in every case.
    virtual UsbError transfer(TransferRequest& request) = 0;

    // A control transfer on endpoint 0. For IN requests `data` receives up to wLength bytes; for OUT
    // it holds wLength bytes. Blocks like transfer(). Results: Success, Timeout, Pipe (the device
    // refused the request), Cancelled, NoDevice, Io.
    virtual UsbError control(const SetupPacket& setup, std::span<std::uint8_t> data, std::chrono::milliseconds timeout,
                             std::size_t& transferred) = 0;

    // Starts a transfer and returns at once; `done` then runs once, on a thread of the backend, when
    // the transfer ends (result as for transfer(), `request.transferred` set). Transfers submitted on
    // one endpoint keep their order on the bus and end in that order. `request` and its buffer must
    // stay valid until `done` has run; the session must not be destroyed before every `done` has
    // run (abort first). Thread: any, also from a `done`. Returns the failure to submit (then
    // `done` is never called); NotSupported when the backend moves one transfer at a time only.
    using TransferDone = std::function<void(UsbError)>;
    virtual UsbError submit(TransferRequest& request, TransferDone done)
    {
        (void)request;
        (void)done;
        return UsbError::NotSupported;
    }

    // Makes every transfer pending on the endpoint at this moment return Cancelled (submitted ones
    // too). Thread: any;
    // does not block beyond the cancellation request. Not an error when nothing is pending.
    virtual void abort(std::uint8_t endpointAddress) = 0;

    // Ends the transfer() calls of the endpoint whose requests carry `aborts`: under the lock
    // that transfer() looks at a request's count under before it starts the transfer, raises the
    // count and cancels those pending, in one step. A call that started before ends Cancelled, one
    // that had not yet started finds its count raised and ends Cancelled without moving anything,
    // and one whose count was taken after is not touched. Submitted transfers are not touched
    // either (their owner cancels them). Thread: any; does not block beyond the cancellation.
    // No default: raising the count outside that lock would let a call that looked at its count
    // just before start its transfer after the cancellation and run to its time-out. A session
    // that wraps another forwards to it (its transfers are the other's).
    virtual void cancelCalls(std::uint8_t endpointAddress, std::atomic<std::uint64_t>& aborts) = 0;

    // Clears a halt (stall) of the endpoint and its data toggle. Blocks briefly. Results: Success,
    // NoDevice, NotFound, Io.
    virtual UsbError clearHalt(std::uint8_t endpointAddress) = 0;

    // Port reset of the device; the interfaces stay claimed when the device comes back. Results:
    // Success, NoDevice (the device re-enumerated as another), NotSupported, Io.
    virtual UsbError resetDevice() = 0;

    // Whether the device this session opened is still the one on the bus (false once it was
    // unplugged, also after it came back). Thread: any; does not block beyond a sysfs read.
    virtual bool attached() const { return true; }
};

enum class HotplugKind { Arrived, Removed };
struct HotplugEvent {
    HotplugKind kind = HotplugKind::Arrived;
    std::string sysName; // of the device (not of an interface)
    // The report was about one interface of the device (its driver bound or unbound, or the
    // interface came or went), not about the device itself.
    bool interfaceOnly = false;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // "linux" or "emulated".
    virtual std::string name() const = 0;

    // Every present device. Thread: any. Blocks on file reads (linux). Results: Success, Io (the
    // bus cannot be read at all; the list is then empty).
    virtual UsbError listDevices(std::vector<UsbDeviceInfo>& out) = 0;

    // Opens the device and claims the listed interfaces (all interfaces of the active configuration
    // when the list is empty). Thread: any. Blocks briefly. Results: Success, NotFound (no such
    // device), NoDevice (gone), Access (no permission on the device node), Busy (an interface is
    // claimed by another program or bound to a kernel driver), Io.
    virtual UsbError open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                          std::unique_ptr<UsbSession>& out) = 0;

    // GET_DESCRIPTOR(string, index, language) on the device, raw bytes as the device answered (at
    // most 255). Thread: any. Blocks up to `timeout`. Results: Success, Pipe (the device has no
    // such string), Access, NoDevice, Timeout, Io. A backend that cannot reach the device may answer
    // from texts it has read before (the linux backend uses sysfs texts then).
    virtual UsbError stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                                      std::vector<std::uint8_t>& out) = 0;

    // Detaches the kernel driver of one interface, so that user-space transfers can claim it; the
    // caller remembers the driver's name. Results: Success, NotFound (no driver bound), Access,
    // NoDevice, Busy, NotSupported, Io.
    virtual UsbError detachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) = 0;
    // Lets the kernel bind its driver to the interface again. Results as detachKernelDriver, plus
    // Busy when a program still claims the interface.
    virtual UsbError attachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) = 0;

    // Arrival/removal reports. The callback runs on a thread of the backend (or, for the emulated
    // bus, on the thread that plugged or unplugged) and must not call back into the backend's
    // monitor functions. The subscription ends when the returned object is destroyed; destruction
    // waits for a callback that is running. Returns null when the backend cannot monitor.
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };
    using HotplugCallback = std::function<void(const HotplugEvent&)>;
    virtual std::unique_ptr<Subscription> subscribe(HotplugCallback callback) = 0;
};

} // namespace valkyn::usb
