#pragma once
// The core of the USB layer: the process-wide backend and the table of open handles behind the
// KX790* functions.
//
// Handles are 64-bit keys, counted up from 1 and never reused, into a table of reference-counted
// OpenDevice objects. A transfer holds its own reference for its whole length, so closing or
// replacing a handle while a transfer runs is safe: the transfer ends (or is aborted by the close),
// the device is released when the last reference goes, and the closed handle fails afterwards with
// EBADF (UsbError::StaleHandle) instead of reaching another device.
//
// Backend: VALKYN_USB_BACKEND=emulated selects an EmulatedBus with the default devices, anything
// else the linux backend. Tests may put a backend of their own in place with replaceBackend.
#include "platform/usb/buffered_transfers.h"
#include "platform/usb/endpoint.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_backend.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace valkyn::usb {

class EmulatedBus;

// A time-out setting of 0 would mean "wait for ever" to the device; a window closing while a read
// waits would then hang. It is mapped to this finite wait.
inline constexpr std::chrono::milliseconds kZeroTimeoutWait{1000};

// One opened device (or function of a composite device). Thread: any; reads and writes on
// different endpoints and a read and a write on the same number run concurrently.
class OpenDevice {
public:
    OpenDevice(std::string sysName, std::vector<std::uint8_t> interfaces, std::unique_ptr<UsbSession> session,
               std::vector<EndpointSpec> endpoints);
    ~OpenDevice();

    const std::string& sysName() const { return sysName_; }
    const std::vector<std::uint8_t>& interfaces() const { return interfaces_; }

    // Reads up to `length` bytes from the IN endpoint of this number. The device is asked for whole
    // packets; what a packet held beyond `length` is kept and given to the next read, so an odd
    // length loses nothing. Bytes that arrived before a time-out, abort or unplug are returned as a
    // success with their count (the next call meets the condition again); with no bytes the failure
    // is returned. A read that finds kept bytes returns them at once. Blocks up to the read (or
    // interrupt) time-out, or until aborted, the device goes or the handle's last close.
    // With buffering the same bytes, lengths and results come, in the same order.
    UsbError read(std::uint8_t number, std::uint8_t* buffer, std::size_t length, std::size_t& transferred);
    // Writes `length` bytes to the OUT endpoint of this number; partial counts as for read.
    UsbError write(std::uint8_t number, const std::uint8_t* buffer, std::size_t length, std::size_t& transferred);
    // As read and write, but ended (Cancelled) by any abort of the endpoint after its abort count
    // was `abortCount`: a caller that takes the count before it looks at its own stop flag cannot
    // miss a stop that lands between the two.
    UsbError read(std::uint8_t number, std::uint8_t* buffer, std::size_t length, std::size_t& transferred,
                  std::uint64_t abortCount);
    // `queued`, when not null, says what became of the bytes of a write that succeeded: null when
    // they went (a direct write), else the ticket of the queued transfer, which tells once it has
    // ended which of them went. A ticket it holds on entry is one the caller is done with, whose
    // storage a queued write may use again. Such a write is judged by its own ticket alone: it is
    // never given another write's failure. `after`: the caller's previous queued write, while
    // its answer is not read; once that was cut short, this write moves nothing (Cancelled), so
    // that the caller can write again what did not go before anything behind it.
    UsbError write(std::uint8_t number, const std::uint8_t* buffer, std::size_t length, std::size_t& transferred,
                   std::uint64_t abortCount, WriteTicket* queued = nullptr, const QueuedWrite* after = nullptr);
    // The count of aborts (and switch-offs, resets and closes) of the endpoint at this address.
    std::uint64_t abortCount(std::uint8_t address) const;
    // Ends every read (abortRead) or write (abortWrite) of the endpoint of this number that has
    // begun, waiting or not yet waiting; with buffering, what is in flight or queued is cancelled
    // too. Returns once those calls have ended (at once, whatever their time-outs).
    void abortRead(std::uint8_t number);
    void abortWrite(std::uint8_t number);
    // Calls of the endpoint at this address that have begun and not yet ended.
    std::size_t callsInProgress(std::uint8_t address) const;
    UsbError control(const SetupPacket& setup, std::span<std::uint8_t> data, std::size_t& transferred);
    UsbError resetEndpoint(std::uint8_t address);
    UsbError resetDevice();

    void setTimeouts(std::uint32_t writeMs, std::uint32_t readMs, std::uint32_t auxMs, std::uint32_t interruptMs);
    // Time-out that applies to an endpoint (control: auxiliary), never 0.
    std::chrono::milliseconds timeoutFor(TransferType type, bool in) const;

    // Settings the program keeps (accepted; nothing depends on them on this system).
    void setReadWriteSync(bool on) { readWriteSync_ = on; }
    bool readWriteSync() const { return readWriteSync_; }
    void setExclusive(bool on) { exclusive_ = on; }
    bool exclusive() const { return exclusive_; }

    // Buffered download (every OUT endpoint): a write is queued as a transfer of its own and
    // returns once its bytes are copied, with several transfers in flight; a write with a ticket
    // learns its fate from it, and the failure of a plain queued write is the result of the next
    // plain write. Off: a write waits for its transfer (after what was queued before). Either way
    // a plain write's failure not yet reported goes with the switch.
    void setBufferedDownload(bool on);
    // Whether the OUT endpoints queue their writes.
    bool bufferedDownload() const;
    struct DownloadCounts {
        std::size_t queued = 0;    // bytes queued, not yet sent
        std::size_t inFlight = 0;  // transfers
        std::uint64_t notSent = 0; // bytes of queued writes that failed or were cancelled, in all
    };
    DownloadCounts downloadCounts(std::uint8_t number) const;
    // Waits until the queued write of the OUT endpoint of this number has ended, or none of the
    // queue's transfers has ended for `stall`; whether it ended.
    bool waitWritten(std::uint8_t number, const QueuedWrite& write, std::chrono::milliseconds stall);

    // Buffered upload of the IN endpoint of this number, with transfers of `size` bytes kept in
    // flight (see buffered_transfers.h). Off: what is in flight is cancelled, what was kept is
    // still read; a reset of the endpoint or the device drops it.
    void setBufferedUpload(std::uint8_t number, bool on, std::uint32_t size);
    // Bytes kept for the next reads (from an oversized packet, or buffered), and transfers in flight.
    std::size_t carried(std::uint8_t number) const;
    std::size_t uploadsInFlight(std::uint8_t number) const;
    // The end of a reader's run on the IN endpoint of this number (see UploadStream::drain): what
    // is in flight is cancelled and has ended when this returns; what it brought is kept, and the
    // reads that take it return at once and ask the device for nothing.
    void drainUpload(std::uint8_t number);
    // Whether the IN endpoint of this number keeps buffered transfers in flight (its upload is on).
    bool bufferedUpload(std::uint8_t number) const;

    const EndpointSpec* endpoint(std::uint8_t address) const;
    bool attached() const { return session_->attached(); }
    // Cancels everything pending.
    void abortAll();
    // The close of the last handle: everything pending is cancelled, and a call that begins
    // afterwards (through a reference taken before) ends at once (Cancelled), so that the device
    // is released once the calls in progress have ended. reopen(): a new handle shares the device.
    void close();
    void reopen() { closed_ = false; }

private:
    struct Alive {
        Alive();
        ~Alive();
        Alive(const Alive&) = delete;
        Alive& operator=(const Alive&) = delete;
    };
    // The endpoint at this address, or null: every look-up goes through here, with the whole
    // address (direction bit included).
    Endpoint* at(std::uint8_t address) const;
    static std::uint8_t inAddress(std::uint8_t number) { return static_cast<std::uint8_t>(0x80 | (number & 0x0F)); }
    static std::uint8_t outAddress(std::uint8_t number) { return static_cast<std::uint8_t>(number & 0x0F); }
    // Ends the calls of the endpoint at this address (see Endpoint::endCalls); nothing for an
    // address the device does not have.
    void endCalls(std::uint8_t address, const std::function<void()>& first);

    Alive alive_; // first: gone after the session
    std::string sysName_;
    std::vector<std::uint8_t> interfaces_;
    std::unique_ptr<UsbSession> session_;
    std::atomic<std::uint32_t> writeMs_{500}, readMs_{500}, auxMs_{500}, interruptMs_{500};
    std::atomic<bool> readWriteSync_{false}, exclusive_{false}, closed_{false};
    // Made at open and kept with the device (after the session, so gone before it): by address,
    // in the order the descriptors list them, and by index (IN and OUT of every number).
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::array<Endpoint*, 32> byIndex_{};
};

class UsbStack {
public:
    static UsbStack& instance();

    std::shared_ptr<UsbBackend> backend() const;
    // Puts another backend in place; every open handle becomes stale (its transfers are aborted).
    void replaceBackend(std::shared_ptr<UsbBackend> backend);

    // Opens a device (its listed interfaces; all when empty). Two opens of the same device and
    // interfaces share one OpenDevice. Returns kInvalidHandle and the error on failure.
    Handle open(const std::string& sysName, const std::vector<std::uint8_t>& interfaces, UsbError& error);
    // Removes the handle from the table (a no-op for a stale one). When it was the last handle of
    // its device, pending transfers are aborted and the device is released once they have ended.
    void close(Handle handle);
    // The device of a handle, or null (stale/invalid).
    std::shared_ptr<OpenDevice> find(Handle handle) const;
    // Calls `gone` when the device of this handle is removed from the bus (on a thread of the
    // backend; it must only note the fact and wake whoever waits). Null for a stale or invalid
    // handle and when the backend cannot monitor. After the returned object is destroyed no call
    // runs any more.
    std::unique_ptr<UsbBackend::Subscription> watchRemoval(Handle handle, std::function<void()> gone) const;
    std::size_t openHandleCount() const;
    // Closes every handle, cancels what is pending once and waits (up to `wait`) until the devices
    // are released, so that their interfaces are free again. For the shutdown.
    void closeAll(std::chrono::milliseconds wait);

private:
    UsbStack();
    struct Key {
        std::string sysName;
        std::vector<std::uint8_t> interfaces;
        auto operator<=>(const Key&) const = default;
    };
    mutable std::mutex mutex_;
    std::shared_ptr<UsbBackend> backend_;
    Handle nextHandle_ = 1;
    std::map<Handle, std::shared_ptr<OpenDevice>> handles_;
    std::map<Key, std::weak_ptr<OpenDevice>> shared_;
};

// Makes the backend named by VALKYN_USB_BACKEND ("emulated"), else the linux one.
std::shared_ptr<UsbBackend> makeBackendFromEnvironment();

} // namespace valkyn::usb
