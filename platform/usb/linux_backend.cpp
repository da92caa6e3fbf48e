/*
 * Lists USB devices from sysfs, opens them through libusb, and reports hotplug events from a udev
 * monitor. Device data comes from each device's sysfs directory: the raw "descriptors" file is
 * split into the device descriptor and its configurations, and text attributes and interface
 * subdirectories fill the rest. Opening a device creates the shared libusb context and its event
 * thread on first use, claims interfaces and hands back a LinuxSession. A session runs bulk,
 * interrupt and control transfers either by blocking on a per-call Waiter or by submitting with a
 * completion callback that runs on the event thread. Records are pooled per session, linked into
 * an in-flight list for cancellation, and counted so the destructor can wait; sessions hold the
 * backend's Impl by shared_ptr, so the context outlives every session.
 */
#include "platform/usb/linux_backend.h"

#include "platform/usb/buffered_transfers.h"
#include "platform/usb/cancel_wait.h"
#include "platform/usb/usb_text.h"

#include <libudev.h>
#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace valkyn::usb {

// LIBUSB_ERROR_INTERRUPTED is reported as Cancelled; any code not listed here, positive ones
// included, becomes Other.
UsbError fromLibusb(int code) noexcept
{
    switch (code) {
    case LIBUSB_SUCCESS: return UsbError::Success;
    case LIBUSB_ERROR_IO: return UsbError::Io;
    case LIBUSB_ERROR_INVALID_PARAM: return UsbError::InvalidParam;
    case LIBUSB_ERROR_ACCESS: return UsbError::Access;
    case LIBUSB_ERROR_NO_DEVICE: return UsbError::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return UsbError::NotFound;
    case LIBUSB_ERROR_BUSY: return UsbError::Busy;
    case LIBUSB_ERROR_TIMEOUT: return UsbError::Timeout;
    case LIBUSB_ERROR_OVERFLOW: return UsbError::Overflow;
    case LIBUSB_ERROR_PIPE: return UsbError::Pipe;
    case LIBUSB_ERROR_INTERRUPTED: return UsbError::Cancelled;
    case LIBUSB_ERROR_NO_MEM: return UsbError::NoMem;
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbError::NotSupported;
    default: return UsbError::Other;
    }
}

namespace {

// Maps the status of a finished libusb transfer: a stall becomes Pipe, as a stalled control
// request does in fromLibusb, and LIBUSB_TRANSFER_ERROR or any other value becomes Io.
UsbError fromTransferStatus(int status) noexcept
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbError::Success;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbError::Timeout;
    case LIBUSB_TRANSFER_CANCELLED: return UsbError::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbError::Pipe;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbError::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbError::Overflow;
    default: return UsbError::Io;
    }
}

// A sysfs attribute as text without the trailing newline; nullopt when missing.
std::optional<std::string> readAttr(const fs::path& p)
{
    // Binary mode keeps '\r' untranslated; the loop below strips any trailing mix of CR and LF, so
    // "480\n" becomes "480".
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// An unopenable file gives an empty vector, which readDevice rejects because it is shorter than 18
// bytes.
std::vector<std::uint8_t> readBinary(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return {};
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Strict number parsing: the whole text must be a number in the base.
std::optional<long> parseNumber(const std::optional<std::string>& s, int base)
{
    // Empty text is refused here because strtol would return 0 with nothing consumed.
    if (!s || s->empty())
        return std::nullopt;
    char* end = nullptr;
    // errno is cleared so that an ERANGE seen afterwards can only come from this strtol call.
    errno = 0;
    const long v = std::strtol(s->c_str(), &end, base);
    // Only a single trailing space or newline may follow the digits: "12" and "12\n" parse,
    // "12abc" does not.
    if (errno || !end || (*end != '\0' && *end != ' ' && *end != '\n'))
        return std::nullopt;
    return v;
}

// The sysfs speed is in Mbit/s. "1.5" is compared as text because the integer parser would reject
// it. Missing or unrecognised values fall back to Full, and any number above 5000 (for example
// "10000" or "20000") counts as SuperPlus.
UsbSpeed speedOf(const std::optional<std::string>& s)
{
    if (!s)
        return UsbSpeed::Full;
    if (*s == "1.5")
        return UsbSpeed::Low;
    if (*s == "12")
        return UsbSpeed::Full;
    if (*s == "480")
        return UsbSpeed::High;
    if (*s == "5000")
        return UsbSpeed::Super;
    const auto v = parseNumber(s, 10);
    if (v && *v > 5000)
        return UsbSpeed::SuperPlus;
    return UsbSpeed::Full;
}

// Keeps root hubs such as "usb1" (not bare "usb") and port paths such as "1-2" or "1-2.3".
// Interface entries like "1-2:1.0" and other names without a dash after a leading digit are
// rejected.
bool isDeviceName(const std::string& n)
{
    if (n.find(':') != std::string::npos)
        return false;
    if (n.rfind("usb", 0) == 0)
        return n.size() > 3;
    return !n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) && n.find('-') != std::string::npos;
}

// Waits for one asynchronous transfer. The callback runs on the event thread.
struct Waiter {
    // Guards done; completed() sets it on the event thread and run() waits for it under this
    // mutex.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Lets unique_ptr own a libusb_transfer and release it with libusb_free_transfer.
struct FreeTransfer {
    void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

} // namespace

// State shared by the backend and every session it opens: the sysfs root, the lazily created
// libusb context, and the thread that drives libusb events and so all transfer completions.
struct LinuxBackend::Impl {
    std::string sysfsRoot;
    libusb_context* ctx = nullptr;
    // A failed libusb_init is remembered and never retried; every later ensureContext returns the
    // same error.
    int initError = LIBUSB_SUCCESS;
    std::atomic<bool> running{false};
    std::thread events;
    std::mutex startMutex;

    fs::path devicesDir() const { return fs::path(sysfsRoot) / "bus/usb/devices"; }

    // Runs only once the backend and every session have dropped their shared_ptr. Clearing running
    // and interrupting the event handler makes the blocking libusb call return at once, so the
    // join does not wait out the 200 ms poll; the thread must be gone before libusb_exit frees the
    // context.
    ~Impl()
    {
        if (events.joinable()) {
            running = false;
            libusb_interrupt_event_handler(ctx);
            events.join();
        }
        if (ctx)
            libusb_exit(ctx);
    }

    UsbError ensureContext()
    {
        // Holding startMutex means concurrent first callers create exactly one context and one
        // event thread.
        std::lock_guard lock(startMutex);
        if (!ctx && initError == LIBUSB_SUCCESS) {
            initError = libusb_init(&ctx);
            if (initError != LIBUSB_SUCCESS)
                ctx = nullptr;
        }
        if (!ctx)
            return fromLibusb(initError);
        if (!events.joinable()) {
            running = true;
            events = std::thread([this] {
                while (running) {
                    // 0 s plus 200000 µs: even without an interrupt, the loop rechecks running at
                    // least every 200 ms.
                    timeval tv{0, 200000};
                    const CompletionBurst burst; // what one pass reaped reaches buffered transfers at once
                    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
                }
            });
        }
        return UsbError::Success;
    }

    // Opens a sysfs device through libusb (found by bus number and address). fd stays -1: libusb
    // owns the device node.
    UsbError openHandle(const std::string& sysName, int& fd, libusb_device_handle*& handle)
    {
        // The outputs are reset first, so every failure path leaves values that closeHandle
        // ignores.
        handle = nullptr;
        fd = -1;
        if (auto e = ensureContext(); e != UsbError::Success)
            return e;
        const fs::path dir = devicesDir() / sysName;
        const auto bus = parseNumber(readAttr(dir / "busnum"), 10);
        const auto dev = parseNumber(readAttr(dir / "devnum"), 10);
        // Unreadable numbers in a directory that exists give Io; a missing directory gives
        // NotFound.
        if (!bus || !dev)
            return fs::exists(dir) ? UsbError::Io : UsbError::NotFound;
        char node[64];
        // For example, bus 1 and device 7 give "/dev/bus/usb/001/007"; if that node is gone, the
        // device has left.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03ld/%03ld", *bus, *dev);
        std::error_code ec;
        if (!fs::exists(node, ec))
            return UsbError::NoDevice;
        // libusb learns of a new device from its own hotplug thread, shortly after sysfs shows it.
        for (int attempt = 0; attempt < 20; ++attempt) {
            libusb_device** list = nullptr;
            const ssize_t n = libusb_get_device_list(ctx, &list);
            if (n < 0)
                return fromLibusb(static_cast<int>(n));
            libusb_device* found = nullptr;
            for (ssize_t i = 0; i < n; ++i)
                if (libusb_get_bus_number(list[i]) == *bus && libusb_get_device_address(list[i]) == *dev)
                    found = list[i];
            int r = LIBUSB_ERROR_NOT_FOUND;
            if (found)
                r = libusb_open(found, &handle);
            // libusb_open holds its own reference to the device, so the list can be freed with
            // unref before returning.
            libusb_free_device_list(list, 1);
            if (found)
                return r == LIBUSB_SUCCESS ? UsbError::Success : fromLibusb(r);
            // Twenty tries 50 ms apart give libusb about one second to see the device before
            // NoDevice is reported.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return UsbError::NoDevice;
    }

    // Static so that backend calls that open a temporary handle, and open()'s failure paths, can
    // close one without a session.
    static void closeHandle(int fd, libusb_device_handle* handle)
    {
        if (handle)
            libusb_close(handle);
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// One opened device with its claimed interfaces. It owns the libusb handle, releases the
// interfaces and closes the handle when destroyed.
class LinuxSession final : public UsbSession {
public:
    LinuxSession(std::shared_ptr<LinuxBackend::Impl> impl, int fd, libusb_device_handle* handle,
                 std::vector<std::uint8_t> claimed, std::string sysName)
        : impl_(std::move(impl)), fd_(fd), handle_(handle), claimed_(std::move(claimed)), sysName_(std::move(sysName))
    {
        // The address at open time; an empty string if it could not be read.
        devnum_ = readAttr(impl_->devicesDir() / sysName_ / "devnum").value_or("");
    }

    // A replugged device gets a new address; the old one is gone for good.
    bool attached() const override
    {
        // For example, opened with "7" and replugged as "8" gives false; a vanished directory
        // reads as nullopt and also gives false.
        const auto now = readAttr(impl_->devicesDir() / sysName_ / "devnum");
        return now && *now == devnum_;
    }
    ~LinuxSession() override
    {
        {
            // The core ends submitted transfers before it lets a session go; should one still be
            // pending, it is cancelled and its completion awaited, so that libusb never calls back
            // into a freed session or writes into a freed buffer.
            std::unique_lock lock(mutex_);
            // The cancel step walks flying_ under mutex_. The wait is on outstandingDone_, which
            // completed() notifies only after its decrement of outstanding_; that counter covers
            // only submit() transfers.
            cancelAndWait(
                lock, outstandingDone_,
                [&] {
                    for (Record* r = flying_; r; r = r->next)
                        libusb_cancel_transfer(r->transfer.get());
                },
                [&] { return outstanding_ == 0; });
        }
        // Interfaces are released only after no transfer is left, and only then is the handle
        // closed.
        for (auto i : claimed_)
            libusb_release_interface(handle_, i);
        LinuxBackend::Impl::closeHandle(fd_, handle_);
    }

    // Blocking transfer: a pooled record is pointed at this stack Waiter, and run() returns only
    // after the completion has fired, so w outlives every use the callback makes of it.
    UsbError transfer(TransferRequest& rq) override
    {
        rq.transferred = 0;
        Waiter w;
        Record* r = nullptr;
        if (auto e = take(r); e != UsbError::Success)
            return e;
        r->waiter = &w;
        fill(*r, rq);
        // Passing &rq lets run() see whether the call has already ended and lets cancelCalls match
        // this transfer by its abort count.
        const UsbError e = run(*r, w, rq.timeout, &rq);
        // Read before give(): once the record is back among the spares, another thread may take
        // and refill it. A negative actual_length is clamped to 0.
        rq.transferred = static_cast<std::size_t>(std::max(0, r->transfer->actual_length));
        give(r);
        return e;
    }

    UsbError submit(TransferRequest& rq, TransferDone done) override
    {
        rq.transferred = 0;
        // The lock is held across submission and flyLocked. completed() takes mutex_ before
        // unlinking, so it cannot remove the record before it has been linked here.
        std::lock_guard lock(mutex_);
        Record* r = nullptr;
        if (auto e = takeLocked(r); e != UsbError::Success)
            return e;
        r->request = &rq;
        r->done = std::move(done);
        fill(*r, rq);
        const int result = libusb_submit_transfer(r->transfer.get());
        if (result != LIBUSB_SUCCESS) {
            // On a failed submit the callback never runs, so done is dropped and the record goes
            // back unused; outstanding_ is left unchanged.
            r->done = nullptr;
            giveLocked(r);
            return fromLibusb(result);
        }
        flyLocked(r);
        ++outstanding_;
        return UsbError::Success;
    }

    UsbError control(const SetupPacket& s, std::span<std::uint8_t> data, std::chrono::milliseconds timeout,
                     std::size_t& transferred) override
    {
        transferred = 0;
        // libusb expects the 8-byte setup packet followed by the data stage in one buffer, so the
        // buffer is the setup size plus wLength bytes, zero-filled.
        std::vector<std::uint8_t> buf(LIBUSB_CONTROL_SETUP_SIZE + s.wLength);
        libusb_fill_control_setup(buf.data(), s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
        // For OUT, at most wLength bytes of the caller's data are copied; if data is shorter, the
        // remaining bytes stay zero.
        if (!s.isIn())
            std::copy_n(data.begin(), std::min<std::size_t>(s.wLength, data.size()),
                        buf.begin() + LIBUSB_CONTROL_SETUP_SIZE);
        Waiter w;
        Record* r = nullptr;
        if (auto e = take(r); e != UsbError::Success)
            return e;
        r->waiter = &w;
        // Control records carry address 0x00, so abort() on endpoint 0 in either direction finds
        // them.
        r->address = 0x00;
        libusb_fill_control_transfer(r->transfer.get(), handle_, buf.data(), completed, r,
                                     static_cast<unsigned>(std::max<long long>(1, timeout.count())));
        // No call is passed, so the callEnded check is skipped and cancelCalls never matches a
        // control transfer.
        const UsbError e = run(*r, w, timeout);
        const std::size_t n = static_cast<std::size_t>(std::max(0, r->transfer->actual_length));
        give(r);
        // For IN, the data stage starts after the setup bytes; at most data.size() bytes are
        // copied, while transferred still reports the full count received.
        if (s.isIn())
            std::copy_n(buf.begin() + LIBUSB_CONTROL_SETUP_SIZE, std::min(n, data.size()), data.begin());
        transferred = n;
        return e;
    }

    void cancelCalls(std::uint8_t address, std::atomic<std::uint64_t>& aborts) override
    {
        // Under the lock that run() looks at a call's count and submits under: a call either
        // submitted before and is cancelled here, or finds the count raised.
        std::lock_guard lock(mutex_);
        aborts.fetch_add(1, std::memory_order_acq_rel);
        // Only blocking transfer() calls on this address that were made with this same abort
        // counter are cancelled; submitted and control transfers are left alone.
        for (Record* r = flying_; r; r = r->next)
            if (r->address == address && r->waiter && r->call && r->call->aborts == &aborts)
                libusb_cancel_transfer(r->transfer.get());
    }

    void abort(std::uint8_t address) override
    {
        // Endpoint 0 (either direction) also ends the control transfers.
        const bool control = address == 0x00 || address == 0x80;
        std::lock_guard lock(mutex_);
        // Both waited and submitted transfers on the address are cancelled. abort() does not wait:
        // each one later completes with status Cancelled on the event thread.
        for (Record* r = flying_; r; r = r->next)
            if (r->address == address || (control && r->address == 0x00))
                libusb_cancel_transfer(r->transfer.get());
    }

    UsbError clearHalt(std::uint8_t address) override { return fromLibusb(libusb_clear_halt(handle_, address)); }
    UsbError resetDevice() override
    {
        const int r = libusb_reset_device(handle_);
        // libusb returns NOT_FOUND when the reset requires re-enumeration or the device has gone;
        // either way the handle no longer reaches the device.
        return r == LIBUSB_ERROR_NOT_FOUND ? UsbError::NoDevice : fromLibusb(r);
    }

private:
    // One libusb transfer and what its completion needs. Records are made as the most transfers
    // in flight at once so far require, and reused: a steady stream of transfers allocates none,
    // and a completion finds its record in the transfer's user data instead of searching.
    struct Record {
        // Allocated with zero isochronous packets, since only bulk, interrupt and control
        // transfers are filled.
        std::unique_ptr<libusb_transfer, FreeTransfer> transfer;
        // Lets the static completion callback reach the session that owns the record.
        LinuxSession* session = nullptr;
        std::uint8_t address = 0;
        TransferRequest* request = nullptr; // submitted transfers
        TransferDone done;                  // submitted transfers
        Waiter* waiter = nullptr;           // transfers waited for (transfer(), control())
        const TransferRequest* call = nullptr; // transfer(): the call, with its abort count
        Record* prev = nullptr;             // the in-flight list, while in flight
        Record* next = nullptr;
    };

    // Under mutex_. A record from the spare ones, or a new one.
    UsbError takeLocked(Record*& out)
    {
        // For example, three transfers in flight at once leave three records in records_, and all
        // three return to spare_ as they finish.
        if (spare_.empty()) {
            auto r = std::make_unique<Record>();
            r->transfer.reset(libusb_alloc_transfer(0));
            // On allocation failure the new record is dropped before it enters records_.
            if (!r->transfer)
                return UsbError::NoMem;
            r->session = this;
            records_.push_back(std::move(r));
            // Room for every record, so that giving one back never allocates.
            spare_.reserve(records_.size());
            // A new record goes straight to the caller, never through spare_.
            out = records_.back().get();
            return UsbError::Success;
        }
        out = spare_.back();
        spare_.pop_back();
        return UsbError::Success;
    }
    UsbError take(Record*& out)
    {
        std::lock_guard lock(mutex_);
        return takeLocked(out);
    }
    // Clears the per-use pointers; done is cleared by the callers, and address is overwritten by
    // the next fill.
    void giveLocked(Record* r)
    {
        r->request = nullptr;
        r->waiter = nullptr;
        r->call = nullptr;
        spare_.push_back(r);
    }
    void give(Record* r)
    {
        std::lock_guard lock(mutex_);
        giveLocked(r);
    }
    // Pushes at the head in constant time; flying_ therefore lists the newest first.
    void flyLocked(Record* r)
    {
        r->prev = nullptr;
        r->next = flying_;
        if (flying_)
            flying_->prev = r;
        flying_ = r;
    }
    void landLocked(Record* r)
    {
        (r->prev ? r->prev->next : flying_) = r->next;
        if (r->next)
            r->next->prev = r->prev;
        // Clearing the links keeps a reused record from carrying stale neighbours.
        r->prev = r->next = nullptr;
    }

    void fill(Record& r, const TransferRequest& rq)
    {
        r.address = rq.endpointAddress;
        // Clamped to at least 1 ms, as in control(), since 0 would mean no timeout.
        const auto timeout = static_cast<unsigned>(std::max<long long>(1, rq.timeout.count()));
        // Any type other than Interrupt is filled as a bulk transfer; the length is narrowed to
        // int as libusb requires.
        if (rq.type == TransferType::Interrupt)
            libusb_fill_interrupt_transfer(r.transfer.get(), handle_, rq.endpointAddress, rq.buffer,
                                           static_cast<int>(rq.length), completed, &r, timeout);
        else
            libusb_fill_bulk_transfer(r.transfer.get(), handle_, rq.endpointAddress, rq.buffer,
                                      static_cast<int>(rq.length), completed, &r, timeout);
    }

    // Runs on the event thread, for every transfer that was submitted.
    static void LIBUSB_CALL completed(libusb_transfer* t)
    {
        // The record is found through the user data that fill() and control() set, not by
        // searching.
        auto* r = static_cast<Record*>(t->user_data);
        LinuxSession* self = r->session;
        // A waited transfer is unlinked and signalled, and nothing more is done: the thread in
        // run() reads the status and length and returns the record itself. It cannot leave its
        // wait, and so destroy w, until this lock is released.
        if (Waiter* w = r->waiter) {
            {
                std::lock_guard lock(self->mutex_);
                self->landLocked(r);
            }
            // The waiting thread owns the record again once it sees this.
            std::lock_guard lock(w->mutex);
            w->done = true;
            w->cv.notify_all();
            return;
        }
        {
            // Length and status are read before the record is given back, because done() or
            // another thread may refill it immediately afterwards.
            r->request->transferred = static_cast<std::size_t>(std::max(0, t->actual_length));
            const UsbError e = fromTransferStatus(t->status);
            // done is moved out so that a reused record never carries an old callback.
            TransferDone done = std::move(r->done);
            r->done = nullptr;
            {
                // Back among the spare ones before `done` runs: it may submit again at once.
                std::lock_guard lock(self->mutex_);
                self->landLocked(r);
                self->giveLocked(r);
            }
            done(e);
        }
        // Last: once the count is down the session may go.
        std::lock_guard lock(self->mutex_);
        // Only submitted transfers reach here, so waited transfers never touch outstanding_.
        --self->outstanding_;
        self->outstandingDone_.notify_all();
    }

    UsbError run(Record& r, Waiter& w, std::chrono::milliseconds timeout, const TransferRequest* call = nullptr)
    {
        {
            // The ended check, submission and linking share mutex_ with cancelCalls, so a
            // concurrent cancel either finds this record in flight or has already raised the count
            // that callEnded sees.
            std::lock_guard lock(mutex_);
            if (call && call->callEnded()) {
                // transfer() reads actual_length after run returns, and the reused record may
                // still hold a length from an earlier use.
                r.transfer->actual_length = 0; // nothing moved
                return UsbError::Cancelled;
            }
            r.call = call;
            const int result = libusb_submit_transfer(r.transfer.get());
            // On a failed submit the record is not linked; the caller gives it back.
            if (result != LIBUSB_SUCCESS)
                return fromLibusb(result);
            flyLocked(&r);
        }
        std::unique_lock lock(w.mutex);
        // libusb ends the transfer at its time-out; should the event thread stall, cancel it after
        // a grace period so that no caller waits for ever.
        if (!w.cv.wait_for(lock, timeout + std::chrono::seconds(5), [&] { return w.done; })) {
            libusb_cancel_transfer(r.transfer.get());
            w.cv.wait(lock, [&] { return w.done; });
        }
        // A transfer cancelled by cancelCalls, abort or the grace period reports Cancelled here.
        return fromTransferStatus(r.transfer->status);
    }

    std::shared_ptr<LinuxBackend::Impl> impl_; // keeps the context and its event thread alive
    int fd_;
    libusb_device_handle* handle_;
    std::vector<std::uint8_t> claimed_;
    std::string sysName_;
    std::string devnum_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Record>> records_; // every record made
    std::vector<Record*> spare_;                   // those not in use
    Record* flying_ = nullptr;                     // submitted and not yet completed, newest first
    std::size_t outstanding_ = 0;                  // submitted transfers whose callback has not finished
    // Notified by completed() after each decrement; the destructor waits on it for outstanding_ to
    // reach zero.
    std::condition_variable outstandingDone_;
};

// udev monitor on a thread of its own, stopped through an eventfd and joined.
class UdevSubscription final : public UsbBackend::Subscription {
public:
    // Takes ownership of the udev context, the monitor and the eventfd; the thread starts at once,
    // so the callback may run before the constructor's caller continues.
    UdevSubscription(udev* u, udev_monitor* m, int stopFd, UsbBackend::HotplugCallback cb)
        : udev_(u), monitor_(m), stopFd_(stopFd), callback_(std::move(cb))
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~UdevSubscription() override
    {
        // Writing to the eventfd wakes poll() in loop(). The join comes before the monitor and
        // udev are released, so the thread never touches freed objects.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(stopFd_);
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

private:
    void loop()
    {
        // Entry 0 is the monitor's netlink socket, entry 1 the stop eventfd.
        pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (true) {
            // A poll interrupted by a signal is retried; any other poll failure ends the thread
            // without a report.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // A stop request, or a hangup or invalid descriptor on the monitor, ends the loop.
            if (fds[1].revents || (fds[0].revents & (POLLHUP | POLLNVAL)))
                return;
            // POLLERR (the socket's receive buffer ran over) is cleared by receiving; the monitor's
            // socket does not block. Without this the loop would spin on the error.
            if (!(fds[0].revents & (POLLIN | POLLERR)))
                continue;
            udev_device* d = udev_monitor_receive_device(monitor_);
            if (!d)
                continue;
            const char* action = udev_device_get_action(d);
            const char* name = udev_device_get_sysname(d);
            if (action && name) {
                // Reports of an interface ("1-2:1.0") count for its device.
                std::string device = name;
                const auto colon = device.find(':');
                if (colon != std::string::npos)
                    device.resize(colon);
                const std::string a = action;
                // interfaceOnly marks reports about an interface, and bind or unbind, which
                // concern drivers rather than the device itself. Actions other than add, bind,
                // remove and unbind are ignored.
                const bool interfaceOnly = colon != std::string::npos || a == "bind" || a == "unbind";
                if (a == "add" || a == "bind")
                    callback_({HotplugKind::Arrived, device, interfaceOnly});
                else if (a == "remove" || a == "unbind")
                    callback_({HotplugKind::Removed, device, interfaceOnly});
            }
            udev_device_unref(d);
        }
    }
    udev* udev_;
    udev_monitor* monitor_;
    int stopFd_;
    UsbBackend::HotplugCallback callback_;
    std::thread thread_;
};

} // namespace

LinuxBackend::LinuxBackend(std::string sysfsRoot) : impl_(std::make_shared<Impl>())
{
    // devicesDir() appends "bus/usb/devices", so a root of "/sys" gives "/sys/bus/usb/devices".
    impl_->sysfsRoot = std::move(sysfsRoot);
}

LinuxBackend::~LinuxBackend() = default;

// Fails when the descriptors file is missing, shorter than 18 bytes, or does not start with a
// device descriptor (type 1). On success every field of d is rebuilt, so nothing from an earlier
// call survives.
bool LinuxBackend::readDevice(const std::string& sysName, UsbDeviceInfo& d) const
{
    const fs::path dir = impl_->devicesDir() / sysName;
    auto raw = readBinary(dir / "descriptors");
    if (raw.size() < 18 || raw[1] != 1)
        return false;
    d = UsbDeviceInfo{};
    d.sysName = sysName;
    d.deviceDescriptor.assign(raw.begin(), raw.begin() + 18);
    // The configurations follow. The kernel keeps of each only the descriptors it could parse, so
    // a configuration may be shorter than its own wTotalLength claims: it ends there or at the next
    // configuration descriptor. After a descriptor whose length cannot be right nothing can be
    // found again: the bytes up to the claimed length are kept as they are and the walk stops.
    std::size_t pos = 18;
    // Each pass needs a full 9-byte configuration header: type 2 with bLength of at least 9.
    while (pos + 9 <= raw.size() && raw[pos] >= 9 && raw[pos + 1] == 2) {
        // wTotalLength is little-endian in bytes 2 and 3.
        const std::size_t total = raw[pos + 2] | (raw[pos + 3] << 8);
        if (total < 9)
            break;
        // For example, pos 18 with total 32 in a 60-byte file gives a limit of 50.
        const std::size_t limit = std::min(raw.size(), pos + total);
        // The walk starts after the configuration descriptor itself and steps by each descriptor's
        // own length byte.
        std::size_t end = pos + raw[pos];
        bool lost = false;
        while (end < limit) {
            const std::size_t len = raw[end];
            // A header that does not fit, a length below 2 (which could not advance the walk), or
            // a descriptor running past the data means the positions can no longer be trusted.
            if (end + 2 > raw.size() || len < 2 || end + len > raw.size()) {
                lost = true;
                break;
            }
            if (raw[end + 1] == 2)
                break;
            end += len;
        }
        // For example, with limit 50 and the next configuration descriptor found at 43, end
        // becomes 43 and the next pass starts there.
        end = lost ? limit : std::min(end, limit);
        d.configDescriptors.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                                         raw.begin() + static_cast<std::ptrdiff_t>(end));
        if (lost)
            break;
        pos = end;
    }
    // Missing or unparsable attributes become 0.
    d.busNumber = static_cast<std::uint8_t>(parseNumber(readAttr(dir / "busnum"), 10).value_or(0));
    d.deviceAddress = static_cast<std::uint8_t>(parseNumber(readAttr(dir / "devnum"), 10).value_or(0));
    d.speed = speedOf(readAttr(dir / "speed"));
    d.activeConfiguration =
        static_cast<std::uint8_t>(parseNumber(readAttr(dir / "bConfigurationValue"), 10).value_or(0));
    d.manufacturer = readAttr(dir / "manufacturer").value_or("");
    d.product = readAttr(dir / "product").value_or("");
    d.serial = readAttr(dir / "serial").value_or("");
    // A root hub such as "usb1" has no parent; "1-2.3" gives parent "1-2" and port 3, and "1-2"
    // gives parent "usb1" and port 2.
    if (sysName.rfind("usb", 0) == 0) {
        d.parentSysName.clear();
        d.portNumber = 0;
    } else {
        const auto dot = sysName.rfind('.');
        const auto dash = sysName.find('-');
        d.parentSysName = dot != std::string::npos ? sysName.substr(0, dot) : "usb" + sysName.substr(0, dash);
        const auto sep = sysName.find_last_of(".-");
        d.portNumber = static_cast<std::uint8_t>(parseNumber(sysName.substr(sep + 1), 10).value_or(0));
    }
    std::error_code ec;
    // On a directory error the iterator is the end iterator, so d simply gets no interfaces.
    for (const auto& entry : fs::directory_iterator(impl_->devicesDir(), ec)) {
        const std::string n = entry.path().filename().string();
        if (n.rfind(sysName + ":", 0) != 0)
            continue;
        const fs::path idir = impl_->devicesDir() / n;
        // Only alternate setting 0 of each interface is kept; a missing attribute counts as 0. The
        // interface attributes are parsed as hexadecimal.
        if (parseNumber(readAttr(idir / "bAlternateSetting"), 16).value_or(0) != 0)
            continue;
        UsbInterfaceInfo i;
        i.sysName = n;
        i.number = static_cast<std::uint8_t>(parseNumber(readAttr(idir / "bInterfaceNumber"), 16).value_or(0));
        i.interfaceClass = static_cast<std::uint8_t>(parseNumber(readAttr(idir / "bInterfaceClass"), 16).value_or(0));
        i.interfaceSubClass =
            static_cast<std::uint8_t>(parseNumber(readAttr(idir / "bInterfaceSubClass"), 16).value_or(0));
        i.interfaceProtocol =
            static_cast<std::uint8_t>(parseNumber(readAttr(idir / "bInterfaceProtocol"), 16).value_or(0));
        i.text = readAttr(idir / "interface").value_or("");
        std::error_code lec;
        // The last component of the driver symlink is the driver's name; an unbound interface
        // keeps an empty driver.
        const auto link = fs::read_symlink(idir / "driver", lec);
        if (!lec)
            i.driver = link.filename().string();
        d.interfaces.push_back(std::move(i));
    }
    // Directory order is unspecified, so the interfaces are sorted by number.
    std::sort(d.interfaces.begin(), d.interfaces.end(),
              [](const UsbInterfaceInfo& a, const UsbInterfaceInfo& b) { return a.number < b.number; });
    return true;
}

// Io is returned only when the devices directory cannot be read; devices that readDevice rejects
// are skipped without error.
UsbError LinuxBackend::listDevices(std::vector<UsbDeviceInfo>& out)
{
    out.clear();
    std::error_code ec;
    fs::directory_iterator it(impl_->devicesDir(), ec);
    if (ec)
        return UsbError::Io;
    std::vector<std::string> names;
    for (const auto& entry : it) {
        const std::string n = entry.path().filename().string();
        if (isDeviceName(n))
            names.push_back(n);
    }
    // Plain string order, for example "1-1" before "1-1.2" before "usb1".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        UsbDeviceInfo d;
        if (readDevice(n, d))
            out.push_back(std::move(d));
    }
    return UsbError::Success;
}

UsbError LinuxBackend::open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                            std::unique_ptr<UsbSession>& out)
{
    UsbDeviceInfo info;
    // The sysfs check comes first, so an unknown name gives NotFound before any libusb work.
    if (!readDevice(sysName, info))
        return UsbError::NotFound;
    std::vector<std::uint8_t> claim(interfaces.begin(), interfaces.end());
    // An empty list means every alternate-0 interface that sysfs reports.
    if (claim.empty())
        for (const auto& i : info.interfaces)
            claim.push_back(i.number);
    int fd = -1;
    libusb_device_handle* h = nullptr;
    if (auto e = impl_->openHandle(sysName, fd, h); e != UsbError::Success)
        return e;
    std::vector<std::uint8_t> claimed;
    for (auto n : claim) {
        // An interface that a kernel driver serves is not ours to take.
        if (libusb_kernel_driver_active(h, n) == 1) {
            for (auto c : claimed)
                libusb_release_interface(h, c);
            Impl::closeHandle(fd, h);
            return UsbError::Busy;
        }
        const int r = libusb_claim_interface(h, n);
        if (r != LIBUSB_SUCCESS) {
            for (auto c : claimed)
                libusb_release_interface(h, c);
            Impl::closeHandle(fd, h);
            return fromLibusb(r);
        }
        claimed.push_back(n);
    }
    // The session takes over the handle and exactly the interfaces that were claimed.
    out = std::make_unique<LinuxSession>(impl_, fd, h, std::move(claimed), sysName);
    return UsbError::Success;
}

// Tries the device itself first; if opening fails for any reason, the answer is built from the
// sysfs texts instead.
UsbError LinuxBackend::stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                                        std::vector<std::uint8_t>& out)
{
    out.clear();
    int fd = -1;
    libusb_device_handle* h = nullptr;
    const UsbError opened = impl_->openHandle(sysName, fd, h);
    if (opened == UsbError::Success) {
        std::uint8_t buf[255];
        // A string descriptor's length fits in one byte, so 255 bytes always hold it; r is the
        // number of bytes received.
        const int r = libusb_get_string_descriptor(h, index, langId, buf, sizeof buf);
        Impl::closeHandle(fd, h);
        if (r < 0)
            return fromLibusb(r);
        out.assign(buf, buf + r);
        return UsbError::Success;
    }
    // The device node is not ours to open (no permission): answer from the texts the kernel read.
    UsbDeviceInfo d;
    if (!readDevice(sysName, d))
        return UsbError::NoDevice;
    // Index 0 asks for the language table; one is made listing only 0x0409, and a device with no
    // texts answers Pipe, as a stalled request would.
    if (index == 0) {
        if (d.manufacturer.empty() && d.product.empty() && d.serial.empty())
            return UsbError::Pipe;
        const std::uint16_t english = 0x0409;
        out = makeLanguageTable(std::span<const std::uint16_t>(&english, 1));
        return UsbError::Success;
    }
    // iManufacturer, iProduct and iSerialNumber sit at offsets 14 to 16; readDevice has ensured 18
    // bytes. If two indices are equal, the earlier text wins.
    const std::uint8_t iManufacturer = d.deviceDescriptor[14], iProduct = d.deviceDescriptor[15],
                       iSerial = d.deviceDescriptor[16];
    const std::string* text = index == iManufacturer ? &d.manufacturer
                              : index == iProduct    ? &d.product
                              : index == iSerial     ? &d.serial
                                                     : nullptr;
    // Access is reported only when opening failed for lack of permission; otherwise Pipe. langId
    // plays no part on this path.
    if (!text || text->empty())
        return opened == UsbError::Access ? UsbError::Access : UsbError::Pipe;
    out = makeStringDescriptor(utf8ToUtf16(*text));
    return UsbError::Success;
}

UsbError LinuxBackend::detachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber)
{
    int fd = -1;
    libusb_device_handle* h = nullptr;
    if (auto e = impl_->openHandle(sysName, fd, h); e != UsbError::Success)
        return e;
    // Uses a temporary handle that is closed straight away; the libusb result is passed through
    // the error mapping.
    const int r = libusb_detach_kernel_driver(h, interfaceNumber);
    Impl::closeHandle(fd, h);
    return fromLibusb(r);
}

UsbError LinuxBackend::attachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber)
{
    int fd = -1;
    libusb_device_handle* h = nullptr;
    if (auto e = impl_->openHandle(sysName, fd, h); e != UsbError::Success)
        return e;
    // Same pattern as detachKernelDriver: a temporary handle, closed right after the call.
    const int r = libusb_attach_kernel_driver(h, interfaceNumber);
    Impl::closeHandle(fd, h);
    return fromLibusb(r);
}

// Returns null on any setup failure, after releasing whatever had already been created.
std::unique_ptr<UsbBackend::Subscription> LinuxBackend::subscribe(HotplugCallback callback)
{
    udev* u = udev_new();
    if (!u)
        return nullptr;
    // The "udev" source delivers events after udev has processed them.
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    if (!m) {
        udev_unref(u);
        return nullptr;
    }
    // Matching on the usb subsystem with no devtype delivers both device and interface events.
    udev_monitor_filter_add_match_subsystem_devtype(m, "usb", nullptr);
    // A blocking eventfd counter; the destructor's write makes it readable, and that wakes the
    // monitor thread.
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0 || udev_monitor_enable_receiving(m) < 0) {
        if (stopFd >= 0)
            ::close(stopFd);
        udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    return std::make_unique<UdevSubscription>(u, m, stopFd, std::move(callback));
}

} // namespace valkyn::usb
