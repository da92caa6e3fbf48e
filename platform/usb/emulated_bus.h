#pragma once
// An in-process USB bus of emulated devices: a real backend (not a mock) that the whole program can
// run on where there is no USB hardware (VALKYN_USB_BACKEND=emulated), and on which the tests build
// the devices they need.
//
// A device is built from its descriptors and strings; each endpoint then gets a behaviour:
//   - loopback(out, in): what is written to the OUT endpoint comes back on the IN endpoint, cut into
//     packets of the IN endpoint's maximum packet size (a write whose length is a multiple of it adds
//     no zero-length packet), up to a capacity after which writes wait (and time out);
//   - source(in, generator): the IN endpoint always has data, made by the generator per packet;
//   - sink(out): the OUT endpoint takes everything, and keeps the last bytes for inspection;
//   - queueIn(in, packets): scripted answers, packet by packet (short and zero-length packets end a
//     transfer, as on a real bus); an IN endpoint with nothing queued makes reads time out;
//   - blockOut(out): the OUT endpoint never takes data (writes time out);
//   - stall(ep): the endpoint answers with a stall until its halt is cleared;
//   - stream(in, rate, fifo): a streaming IN source, as a device that samples data at a fixed rate:
//     it produces `rate` bytes per second into a FIFO of `fifo` bytes, sends them in full packets
//     while a transfer is pending and drops (and counts) what finds the FIFO full. Its bytes are
//     the 32-bit little-endian words 0, 1, 2, ... of its sequence, so that a gap shows.
// The link: a bandwidth cap in bytes per second on the device's data endpoints, and a turnaround
// (setTurnaround), the fixed time from the end of a transfer's data to its completion at the host.
// Transfers submitted ahead (UsbSession::submit) keep the link busy through the turnarounds; one
// transfer at a time leaves it idle for each. With a turnaround set, the cap is a link's: time the
// link stood idle is not made up afterwards. A transfer whose data the cap cannot carry by its
// time-out ends then by it, with the whole packets that went (the rest stays with the host, or at
// the device for IN); one whose data are through in time succeeds, also when its turnaround ends
// after the time-out. The host learns at once of an end that it made itself (a time-out, an abort).
// Control requests: standard GET_DESCRIPTOR (device, configuration, string), GET_STATUS,
// GET_CONFIGURATION, SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT) are answered
// from the device's descriptors; other requests go to the device's control handler (none: stall).
// Faults: unplug (pending transfers fail with NoDevice, handles go stale), replug, busy elsewhere
// (opens fail with Busy), a bandwidth cap in bytes per second on the device's data endpoints,
// kernel drivers on interfaces (for binding tests).
//
// Thread safety: every member may be called from any thread; a device's state has one mutex, never
// held while a hotplug callback runs (a submission only joins its endpoint's inbox, under a small
// mutex of its own, so that submitting does not wait for a data phase).
#include "platform/usb/usb_backend.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace valkyn::usb {

struct EmulatedDeviceSpec {
    std::string sysName; // "1-1"; the parent hub is "usb<bus>" for "<bus>-<port>", else the name up to the last '.'
    std::vector<std::uint8_t> deviceDescriptor;     // 18 bytes
    std::vector<std::uint8_t> configDescriptor;     // the whole (single) configuration
    std::map<std::uint8_t, std::u16string> strings; // string index → text
    std::vector<std::uint16_t> languages{0x0409};   // string descriptor 0; empty: the device has no strings
    UsbSpeed speed = UsbSpeed::High;
    std::map<std::uint8_t, std::string> kernelDrivers; // interface number → bound kernel driver
};

// Answer of a control handler: a stall, or the bytes (IN) / the count taken (OUT).
struct ControlAnswer {
    bool stall = false;
    std::vector<std::uint8_t> data; // IN: the answer (cut to wLength); OUT: ignored
};
using ControlHandler = std::function<ControlAnswer(const SetupPacket&, std::span<const std::uint8_t> outData)>;

class EmulatedDevice {
public:
    explicit EmulatedDevice(EmulatedDeviceSpec spec);
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    const EmulatedDeviceSpec& spec() const { return spec_; }
    const std::string& sysName() const { return spec_.sysName; }

    // ---- behaviours (see the file comment) -------------------------------------------------
    void loopback(std::uint8_t outAddress, std::uint8_t inAddress, std::size_t capacity = 4u << 20);
    void source(std::uint8_t inAddress, std::function<std::vector<std::uint8_t>(std::size_t maxPacket)> generator);
    void sink(std::uint8_t outAddress, std::size_t keepLast = 64u << 10);
    void queueIn(std::uint8_t inAddress, std::vector<std::vector<std::uint8_t>> packets);
    void blockOut(std::uint8_t outAddress);
    void stall(std::uint8_t address, bool on = true);
    bool stalled(std::uint8_t address) const;
    void setControlHandler(ControlHandler handler);
    void setBusyElsewhere(bool busy);
    void setBandwidthCap(std::uint64_t bytesPerSecond); // 0: no cap
    void setTurnaround(std::chrono::microseconds turnaround);
    void stream(std::uint8_t inAddress, std::uint64_t bytesPerSecond, std::size_t fifoBytes = 4096);
    // Bytes a streaming source dropped because its FIFO was full (no transfer pending), and made.
    std::uint64_t streamDropped(std::uint8_t inAddress) const;
    std::uint64_t streamProduced(std::uint8_t inAddress) const;
    // Where a streaming source's drops come from. The device's own thread may run behind the
    // link's clock (it woke late); when it then finds no transfer pending, the time it lagged is
    // lost at once, which a device in hardware would not add. `droppedForLag` counts the bytes that
    // would not have been dropped had the thread kept the link's clock (a lower bound of its
    // share: its late completions also make the host resubmit late), `maxLag` the longest lag.
    struct StreamLag {
        std::uint64_t droppedForLag = 0;
        std::chrono::microseconds maxLag{0};
    };
    StreamLag streamLag(std::uint8_t inAddress) const;
    // Bytes a sink endpoint kept (the last ones) and its total count.
    std::vector<std::uint8_t> sunk(std::uint8_t outAddress) const;
    std::uint64_t sunkTotal(std::uint8_t outAddress) const;
    // Bytes waiting on an IN endpoint.
    std::size_t pendingIn(std::uint8_t inAddress) const;
    // Holds the transfers submitted to the endpoint before they reach the device, until released:
    // releaseSubmitted(n) lets the next n go on (by default all, and holding ends). An abort or an
    // unplug ends held transfers at once. heldSubmitted: submitted transfers not yet taken.
    void holdSubmitted(std::uint8_t address);
    void releaseSubmitted(std::uint8_t address, std::size_t count = SIZE_MAX);
    std::size_t heldSubmitted(std::uint8_t address) const;
    // While on, a direct transfer of the endpoint that ends Cancelled waits before it returns (as a
    // host whose completions run late); and the direct transfers in their data phase.
    void holdCancelledTransfers(std::uint8_t address, bool on);
    std::size_t directTransfersWaiting(std::uint8_t address) const;
    // Count of resets (port resets through KX790ResetDevice).
    int resetCount() const;

    // ---- the device side of a transfer -------------------------------------------------------
    // What a session calls, and what the benchmark calls directly as the baseline. `generation`
    // is the plug generation the caller opened (see plugGeneration); another generation (or an
    // unplugged device) gives NoDevice. `abortTicket` is the endpoint's abort count when the
    // transfer began: an abort in between gives Cancelled.
    UsbError transfer(std::uint64_t generation, TransferRequest& request);
    // Queues a transfer on the endpoint's link (see UsbSession::submit): the endpoint's transfers
    // run one after another on a thread of the device, and `done` runs on another one after the
    // turnaround. An abort cancels the queued ones too.
    // `owner`, when given, is told after each such `done` has run (a session counts what it has in
    // flight). Steady submitting allocates nothing: the records of ended transfers are reused.
    class SubmitOwner {
    public:
        virtual void submittedEnded() = 0;

    protected:
        ~SubmitOwner() = default;
    };
    UsbError submit(std::uint64_t generation, TransferRequest& request, std::function<void(UsbError)> done,
                    SubmitOwner* owner = nullptr);
    UsbError control(std::uint64_t generation, const SetupPacket& setup, std::span<std::uint8_t> data,
                     std::chrono::milliseconds timeout, std::size_t& transferred);
    void abort(std::uint8_t address);
    // See UsbSession::cancelCalls: raises `aborts` under the device's lock, which a transfer looks
    // at its call's count under, and wakes the transfers waiting.
    void cancelCalls(std::uint8_t address, std::atomic<std::uint64_t>& aborts);
    UsbError clearHalt(std::uint64_t generation, std::uint8_t address);
    UsbError reset(std::uint64_t generation);

    // ---- bus side --------------------------------------------------------------------------
    std::uint64_t plugGeneration() const; // 0 while unplugged
    bool plugged() const { return plugGeneration() != 0; }
    bool busyElsewhere() const;
    UsbDeviceInfo info() const; // the sysfs-like description
    void setKernelDriver(std::uint8_t interfaceNumber, std::string driver);
    std::string kernelDriver(std::uint8_t interfaceNumber) const;
    std::uint16_t maxPacket(std::uint8_t address) const; // 0 when the endpoint does not exist
    void claim(std::uint8_t interfaceNumber, int delta);
    std::uint8_t deviceAddress() const { return address_; }

    struct Endpoint;

private:
    friend class EmulatedBus;
    void setPlugged(std::uint64_t generation, std::uint8_t address = 0);
    Endpoint* endpointLocked(std::uint8_t address);
    const Endpoint* endpointLocked(std::uint8_t address) const;
    ControlAnswer standardRequestLocked(const SetupPacket& setup, bool& handled) const;
    using TimePoint = std::chrono::steady_clock::time_point;
    // One transfer's data phase; `since` is when it became pending at the device, `linkEnd` is set
    // to the time its data ended on the link, or to the epoch when that is now (the callers take
    // the later of it and the clock).
    UsbError transferLocked(std::unique_lock<std::mutex>& lock, std::uint64_t generation, TransferRequest& request,
                            Endpoint* ep, std::uint64_t ticket, TimePoint since, TimePoint& linkEnd);
    UsbError streamLocked(std::unique_lock<std::mutex>& lock, std::uint64_t generation, TransferRequest& request,
                          Endpoint* ep, std::uint64_t ticket, TimePoint since, TimePoint& linkEnd);
    // Where the data of a transfer pending since `since` begin on the link by its schedule now.
    TimePoint linkStartLocked(TimePoint since, TimePoint now) const;
    // Of `bytes` in packets of `packet` bytes, what the link carries by `deadline`: all of them, or
    // the whole packets that end by then.
    std::size_t linkCarriesLocked(TimePoint since, TimePoint deadline, std::size_t bytes, std::size_t packet) const;
    // Books `bytes` on the link and waits until they are through. `cut`: the rest of the
    // transfer could not go by the deadline, and the wait lasts until then.
    void paceLocked(std::unique_lock<std::mutex>& lock, const TransferRequest& request, std::size_t bytes, bool cut,
                    TimePoint deadline, const Endpoint* ep, std::uint64_t ticket, TimePoint since, TimePoint& linkEnd);
    void pump(std::uint8_t address);
    void deliver();
    struct Submission;
    struct SubmitQueue;
    // Moves the endpoint's inbox into its queue; the count of its wake-ups so far.
    std::uint64_t takeInboxLocked(SubmitQueue& queue);
    void scheduleLocked(Submission* sub);
    void wakePumpsLocked();
    static constexpr std::size_t kCompletionBatch = 32;
    void completeLocked(std::unique_lock<std::mutex>& lock, Submission* const* subs, std::size_t count);
    // Whether the transfer goes through without waiting (nothing paced, held or missing).
    bool immediateLocked(const Submission& sub, const Endpoint* ep) const;

    EmulatedDeviceSpec spec_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint8_t, std::unique_ptr<Endpoint>> endpoints_;
    ControlHandler controlHandler_;
    std::atomic<std::uint64_t> generation_ = 0; // changed under mutex_; a submission reads it without
    bool busyElsewhere_ = false;
    std::uint64_t bandwidth_ = 0;
    std::chrono::steady_clock::time_point paceUntil_{};
    int resets_ = 0;
    std::uint8_t address_ = 0;
    std::uint8_t configuration_ = 1;
    std::map<std::uint8_t, int> claims_; // interface number → sessions claiming it
    std::chrono::microseconds turnaround_{0};
    bool linkTiming_ = false; // a turnaround was set: idle time is not made up
    TimePoint linkFreed_{};   // when the last paced transfer's wait ended (real time)
    // Submitted transfers: per endpoint an inbox that submitting joins under the endpoint's own
    // small mutex (not mutex_, which the data phases hold), a queue and a thread (once it has had
    // a submission) that moves the inbox into the queue; the completions waiting for their time
    // on one delivering thread, in the order of their times. The records move from one list to
    // the other and back to their endpoint's spare ones. Queue and deliveries under mutex_; the
    // inbox, the spare records, the wake-up count and the thread under inboxMutex, which is taken
    // after mutex_ (never the other way round). The map is fixed when the device is made.
    struct SubmitQueue {
        Submission* head = nullptr;
        Submission* tail = nullptr;
        TimePoint lastDue{}; // when the last completion of the endpoint reaches the host
        mutable std::mutex inboxMutex;
        std::condition_variable inboxChanged; // its thread waits here for a submission or a wake-up
        Submission* inHead = nullptr;
        Submission* inTail = nullptr;
        std::uint64_t wakeups = 0;                        // submissions and wakePumpsLocked calls
        std::vector<std::unique_ptr<Submission>> records; // every record made
        std::vector<Submission*> spares;
        std::thread pump;
    };
    std::map<std::uint8_t, SubmitQueue> submitted_;
    Submission* deliveriesHead_ = nullptr;
    Submission* deliveriesTail_ = nullptr;
    bool delivering_ = false; // the delivering thread runs a completion
    std::condition_variable deliveryChanged_;
    std::thread deliverer_;
    std::atomic<bool> stopping_ = false;
};

class EmulatedBus final : public UsbBackend {
public:
    EmulatedBus();
    ~EmulatedBus() override;

    // A bus holding the two default devices (see addDefaultDevices).
    static std::shared_ptr<EmulatedBus> withDefaultDevices();

    // Plugs the device in (arrival reported); a device of the same sysfs name is unplugged first.
    std::shared_ptr<EmulatedDevice> plug(EmulatedDeviceSpec spec);
    // Plugs an existing device in again (a new generation: handles of the old one stay stale).
    void replug(const std::shared_ptr<EmulatedDevice>& device);
    // Unplugs (removal reported); pending transfers end with NoDevice. False when not plugged.
    bool unplug(const std::string& sysName);
    std::shared_ptr<EmulatedDevice> device(const std::string& sysName) const;
    void unplugAll();

    // The default devices (made-up ids: vendor 0xF055, products 0x7900 and 0x7901):
    //  "1-1": vendor-specific high-speed device, interface 0 with bulk OUT 0x01 / IN 0x81 (512 B)
    //         and interrupt OUT 0x02 / IN 0x82 (64 B), looped back pairwise; strings 1 manufacturer
    //         "Tarvo Emulated", 2 product "KX790 Loopback", 3 serial "EMU0001"; vendor request
    //         0x01 (device, vendor) echoes its OUT data, read back by the IN request 0x01.
    //  "1-2": composite device: IAD (interfaces 0-1, first function) with a bulk loopback
    //         0x03/0x83 (512 B) on interface 1, and interface 2 (second function) with an interrupt
    //         loopback 0x04/0x84 (64 B); product "KX790 Composite".
    void addDefaultDevices();
    static constexpr std::uint16_t kDefaultVendorId = 0xF055;
    static constexpr std::uint16_t kLoopbackProductId = 0x7900;
    static constexpr std::uint16_t kCompositeProductId = 0x7901;
    static constexpr std::uint16_t kStreamProductId = 0x7902;

    // A link-like device that is not among the default ones (tests and benchmarks plug it):
    // product "KX790 Stream", interface 0 with a streaming bulk IN 0x81 (512 B packets, a FIFO of
    // `fifoBytes`) and a bulk OUT 0x01 sink that counts what it takes; the link has the cap and the
    // turnaround given.
    struct StreamLink {
        std::uint64_t linkBytesPerSecond = 53'000'000;
        std::uint64_t sourceBytesPerSecond = 50'000'000;
        std::chrono::microseconds turnaround{125};
        std::size_t fifoBytes = 4096;
    };
    std::shared_ptr<EmulatedDevice> addStreamDevice(const StreamLink& link, const std::string& sysName = "1-3");

    // UsbBackend
    std::string name() const override { return "emulated"; }
    UsbError listDevices(std::vector<UsbDeviceInfo>& out) override;
    UsbError open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                  std::unique_ptr<UsbSession>& out) override;
    UsbError stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                              std::vector<std::uint8_t>& out) override;
    UsbError detachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) override;
    UsbError attachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) override;
    std::unique_ptr<Subscription> subscribe(HotplugCallback callback) override;

    struct Listeners;

private:
    void notify(const HotplugEvent& event);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<EmulatedDevice>> devices_;        // plugged devices by sysfs name
    std::map<std::string, std::map<std::uint8_t, std::string>> attachable_; // detached drivers to re-attach
    std::uint64_t nextGeneration_ = 1;
    std::shared_ptr<Listeners> listeners_;
};

// Descriptor builders for tests and the default devices.
namespace emu {
std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vid, std::uint16_t pid, std::uint8_t deviceClass = 0xFF,
                                           std::uint8_t iManufacturer = 1, std::uint8_t iProduct = 2,
                                           std::uint8_t iSerial = 3, std::uint16_t bcdUsb = 0x0200,
                                           std::uint8_t subClass = 0, std::uint8_t protocol = 0);
struct EndpointDef {
    std::uint8_t address;
    TransferType type;
    std::uint16_t maxPacket;
    std::uint8_t interval = 0;
};
struct InterfaceDef {
    std::uint8_t number;
    std::uint8_t interfaceClass = 0xFF;
    std::vector<EndpointDef> endpoints;
    std::uint8_t iInterface = 0;
};
struct AssociationDef {
    std::uint8_t firstInterface;
    std::uint8_t count;
};
std::vector<std::uint8_t> configDescriptor(const std::vector<InterfaceDef>& interfaces,
                                           const std::vector<AssociationDef>& associations = {});
} // namespace emu

} // namespace valkyn::usb
