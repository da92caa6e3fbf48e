#include "platform/usb/usb_stack.h"

#include "platform/usb/config_walk.h"
#include "platform/usb/emulated_bus.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

namespace valkyn::usb {

namespace {
std::size_t indexOf(std::uint8_t address)
{
    return (address & 0x0F) | ((address & 0x80) ? 0x10 : 0);
}

// The devices not yet released, for the shutdown's wait (see UsbStack::closeAll).
struct Releases {
    std::mutex mutex;
    std::condition_variable released;
    std::size_t alive = 0;
};
Releases& releases()
{
    static Releases r;
    return r;
}

// Bytes that moved are a result, whatever ended the transfer afterwards.
UsbError keepBytes(UsbError e, std::size_t transferred)
{
    return transferred > 0 ? UsbError::Success : e;
}
} // namespace

// Counts the device while it lives; a member of OpenDevice made before (and so gone after) all the
// others, the session included.
OpenDevice::Alive::Alive()
{
    std::lock_guard lock(releases().mutex);
    ++releases().alive;
}

OpenDevice::Alive::~Alive()
{
    std::lock_guard lock(releases().mutex);
    --releases().alive;
    releases().released.notify_all();
}

OpenDevice::OpenDevice(std::string sysName, std::vector<std::uint8_t> interfaces, std::unique_ptr<UsbSession> session,
                       std::vector<EndpointSpec> endpoints)
    : sysName_(std::move(sysName)), interfaces_(std::move(interfaces)), session_(std::move(session))
{
    for (const auto& spec : endpoints) {
        Endpoint*& slot = byIndex_[indexOf(spec.address)];
        if (slot)
            continue; // one endpoint per address; a descriptor that lists one twice keeps the first
        endpoints_.push_back(std::make_unique<Endpoint>(*session_, spec));
        slot = endpoints_.back().get();
    }
}

OpenDevice::~OpenDevice() = default;

Endpoint* OpenDevice::at(std::uint8_t address) const
{
    Endpoint* e = byIndex_[indexOf(address)];
    return e && e->address() == address ? e : nullptr;
}

const EndpointSpec* OpenDevice::endpoint(std::uint8_t address) const
{
    const Endpoint* e = at(address);
    return e ? &e->spec() : nullptr;
}

std::chrono::milliseconds OpenDevice::timeoutFor(TransferType type, bool in) const
{
    std::uint32_t ms = 0;
    switch (type) {
    case TransferType::Control: ms = auxMs_; break;
    case TransferType::Interrupt: ms = interruptMs_; break;
    default: ms = in ? readMs_.load() : writeMs_.load(); break;
    }
    return ms == 0 ? kZeroTimeoutWait : std::chrono::milliseconds(ms);
}

void OpenDevice::setTimeouts(std::uint32_t writeMs, std::uint32_t readMs, std::uint32_t auxMs,
                             std::uint32_t interruptMs)
{
    writeMs_ = writeMs;
    readMs_ = readMs;
    auxMs_ = auxMs;
    interruptMs_ = interruptMs;
}

std::uint64_t OpenDevice::abortCount(std::uint8_t address) const
{
    const Endpoint* e = at(address);
    return e ? e->abortCount() : 0;
}

std::size_t OpenDevice::callsInProgress(std::uint8_t address) const
{
    const Endpoint* e = at(address);
    return e ? e->callsInProgress() : 0;
}

void OpenDevice::endCalls(std::uint8_t address, const std::function<void()>& first)
{
    if (Endpoint* e = at(address))
        e->endCalls(first);
}

UsbError OpenDevice::read(std::uint8_t number, std::uint8_t* buffer, std::size_t length, std::size_t& transferred)
{
    return read(number, buffer, length, transferred, abortCount(inAddress(number)));
}

UsbError OpenDevice::read(std::uint8_t number, std::uint8_t* buffer, std::size_t length, std::size_t& transferred,
                          std::uint64_t abortCount)
{
    transferred = 0;
    Endpoint* ep = at(inAddress(number));
    if (!ep || ep->spec().type == TransferType::Control || (!buffer && length))
        return UsbError::InvalidParam;
    if (length == 0)
        return UsbError::Success;
    std::lock_guard lock(ep->reading());
    const Endpoint::Call call(*ep, abortCount, closed_);
    if (call.cancelled())
        return UsbError::Cancelled;
    const auto timeout = timeoutFor(ep->spec().type, true);
    Endpoint::Carry& carry = ep->carry();
    if (carry.left() > 0) {
        const std::size_t n = std::min(length, carry.left());
        std::memcpy(buffer, carry.bytes.data() + carry.pos, n);
        carry.pos += n;
        if (carry.left() == 0) {
            carry.bytes.clear();
            carry.pos = 0;
        }
        ep->noteCarried();
        transferred = n;
        return UsbError::Success;
    }
    // Ask for whole packets, so that a packet longer than what is left of `length` is not cut
    // (the device would overflow the transfer and its bytes would be lost); the rest is carried.
    // Buffered reads take the same whole packets from what the transfers brought.
    const std::size_t mps = std::max<std::size_t>(ep->spec().maxPacket, 1);
    const std::size_t want = length % mps == 0 ? length : (length / mps + 1) * mps;
    if (want != length)
        carry.staging.resize(want);
    std::uint8_t* into = want == length ? buffer : carry.staging.data();
    std::size_t got = 0;
    UsbError e = UsbError::Success;
    bool direct = true;
    if (UploadStream* up = ep->upload())
        e = up->read(into, want, timeout, got, direct, ep->ticket(abortCount));
    if (direct) {
        TransferRequest rq;
        rq.endpointAddress = ep->address();
        rq.type = ep->spec().type;
        rq.timeout = timeout;
        rq.buffer = into;
        rq.length = want;
        rq.aborts = &ep->aborts();
        rq.abortCount = abortCount;
        e = session_->transfer(rq);
        got = rq.transferred;
    }
    const std::size_t n = std::min(got, length);
    if (into != buffer) {
        std::memcpy(buffer, into, n);
        if (got > n) {
            carry.bytes.assign(carry.staging.begin() + static_cast<std::ptrdiff_t>(n),
                               carry.staging.begin() + static_cast<std::ptrdiff_t>(got));
            carry.pos = 0;
        }
        ep->noteCarried();
    }
    transferred = n;
    return keepBytes(e, n);
}

UsbError OpenDevice::write(std::uint8_t number, const std::uint8_t* buffer, std::size_t length,
                           std::size_t& transferred)
{
    return write(number, buffer, length, transferred, abortCount(outAddress(number)));
}

UsbError OpenDevice::write(std::uint8_t number, const std::uint8_t* buffer, std::size_t length,
                           std::size_t& transferred, std::uint64_t abortCount, WriteTicket* queued,
                           const QueuedWrite* after)
{
    transferred = 0;
    // What the caller handed in for reuse goes unless the write is queued.
    WriteTicket spare = queued ? std::move(*queued) : nullptr;
    Endpoint* ep = at(outAddress(number));
    if (!ep || ep->spec().type == TransferType::Control || (!buffer && length))
        return UsbError::InvalidParam;
    const Endpoint::Call call(*ep, abortCount, closed_);
    if (call.cancelled())
        return UsbError::Cancelled;
    const CallTicket ticket = ep->ticket(abortCount);
    const auto timeout = timeoutFor(ep->spec().type, false);
    if (DownloadQueue* q = ep->download()) {
        // Read once: whether this write is queued is its own answer (the ticket), whatever another
        // window does with the buffer box meanwhile.
        if (ep->buffersWrites()) {
            if (queued)
                *queued = std::move(spare);
            const UsbError e = q->write(buffer, length, timeout, transferred, ticket, queued, after);
            if (e != UsbError::NotSupported)
                return e;
        } else if (const UsbError e = q->settle(ticket, after, queued == nullptr); e != UsbError::Success) {
            return e; // a plain queued write that failed, the writer's own hole, or the call's abort
        }
    }
    TransferRequest rq;
    rq.endpointAddress = ep->address();
    rq.type = ep->spec().type;
    rq.buffer = const_cast<std::uint8_t*>(buffer); // OUT: the backend only reads it
    rq.length = length;
    rq.timeout = timeout;
    rq.aborts = &ep->aborts();
    rq.abortCount = abortCount;
    const UsbError e = session_->transfer(rq);
    transferred = rq.transferred;
    return keepBytes(e, transferred);
}

void OpenDevice::abortRead(std::uint8_t number)
{
    Endpoint* ep = at(inAddress(number));
    if (!ep)
        return;
    ep->endCalls([ep] {
        if (UploadStream* up = ep->upload())
            up->abort();
    });
}

void OpenDevice::abortWrite(std::uint8_t number)
{
    Endpoint* ep = at(outAddress(number));
    if (!ep)
        return;
    // The queue cancels its own transfers first: cancelled under the session alone, their
    // completions would come before the queue knows of the abort and count as failures of their
    // own. An unqueued write is cancelled after.
    ep->endCalls([&] {
        if (DownloadQueue* q = ep->download())
            q->abort();
    });
}

void OpenDevice::close()
{
    // Set before the aborts raise the counts under the gates' locks, which a call records itself
    // under: a call either finds the device closed or began before and is ended by the aborts.
    closed_ = true;
    abortAll();
}

void OpenDevice::abortAll()
{
    for (const auto& e : endpoints_) {
        if (e->in())
            abortRead(e->address());
        else
            abortWrite(e->address());
    }
}

void OpenDevice::setBufferedDownload(bool on)
{
    // A plain write's failure that no write has reported goes with the switch: a write after it
    // starts clean.
    for (const auto& e : endpoints_)
        if (!e->in()) {
            e->setBuffersWrites(on);
            if (DownloadQueue* q = e->download())
                q->dropFailure();
        }
}

bool OpenDevice::bufferedDownload() const
{
    for (const auto& e : endpoints_)
        if (!e->in() && e->download())
            return e->buffersWrites();
    return false;
}

OpenDevice::DownloadCounts OpenDevice::downloadCounts(std::uint8_t number) const
{
    const Endpoint* ep = at(outAddress(number));
    if (!ep || !ep->download())
        return {};
    const auto c = ep->download()->counts();
    return {c.queued, c.inFlight, c.notSent};
}

bool OpenDevice::waitWritten(std::uint8_t number, const QueuedWrite& write, std::chrono::milliseconds stall)
{
    const Endpoint* ep = at(outAddress(number));
    if (!ep || !ep->download())
        return write.ended.load(std::memory_order_acquire);
    return ep->download()->waitEnded(write, stall);
}

UsbError OpenDevice::control(const SetupPacket& setup, std::span<std::uint8_t> data, std::size_t& transferred)
{
    transferred = 0;
    if (data.size() < setup.wLength)
        return UsbError::InvalidParam;
    return session_->control(setup, data.first(setup.wLength), timeoutFor(TransferType::Control, setup.isIn()),
                             transferred);
}

namespace {
// Buffered transfers of the endpoint end before a reset and none is submitted until it is over;
// what they kept goes with the reset.
void suspendBuffering(Endpoint& ep)
{
    if (UploadStream* up = ep.upload())
        up->suspendAndDrop();
    if (DownloadQueue* q = ep.download())
        q->suspend();
}

void resumeBuffering(Endpoint& ep)
{
    if (UploadStream* up = ep.upload())
        up->resume();
    if (DownloadQueue* q = ep.download())
        q->resume();
}
} // namespace

UsbError OpenDevice::resetEndpoint(std::uint8_t address)
{
    Endpoint* ep = at(address);
    if (!ep)
        return UsbError::InvalidParam;
    // Calls that began before end (Cancelled); the halt is cleared with nothing buffered in flight.
    ep->endCalls([ep] { suspendBuffering(*ep); });
    const UsbError e = session_->clearHalt(address);
    resumeBuffering(*ep);
    // A read that is waiting on the device holds the endpoint for its whole time-out; the reset
    // (asked for on the user-interface thread) does not wait behind it.
    if (ep->in())
        ep->dropCarriedUnlessReading();
    return e;
}

UsbError OpenDevice::resetDevice()
{
    // Nothing buffered is in flight or submitted during the reset: reads and writes that began
    // before it end (Cancelled); those that begin during it wait for it.
    for (const auto& ep : endpoints_)
        ep->endCalls([&ep] { suspendBuffering(*ep); });
    const UsbError e = session_->resetDevice();
    for (const auto& ep : endpoints_) {
        resumeBuffering(*ep);
        if (ep->in())
            ep->dropCarriedUnlessReading();
    }
    return e;
}

void OpenDevice::setBufferedUpload(std::uint8_t number, bool on, std::uint32_t size)
{
    Endpoint* ep = at(inAddress(number));
    UploadStream* up = ep ? ep->upload() : nullptr;
    if (!up)
        return;
    if (on)
        up->start(size);
    else // a waiting read ends at once (Cancelled), and what is in flight is cancelled
        ep->endCalls([up] { up->stop(); });
}

std::size_t OpenDevice::carried(std::uint8_t number) const
{
    const Endpoint* ep = at(inAddress(number));
    if (!ep)
        return 0;
    return (ep->upload() ? ep->upload()->counts().buffered : 0) + ep->carried();
}

std::size_t OpenDevice::uploadsInFlight(std::uint8_t number) const
{
    const Endpoint* ep = at(inAddress(number));
    return ep && ep->upload() ? ep->upload()->counts().inFlight : 0;
}

void OpenDevice::drainUpload(std::uint8_t number)
{
    const Endpoint* ep = at(inAddress(number));
    if (ep && ep->upload())
        ep->upload()->drain();
}

bool OpenDevice::bufferedUpload(std::uint8_t number) const
{
    const Endpoint* ep = at(inAddress(number));
    return ep && ep->upload() && ep->upload()->on();
}

// ---- the stack --------------------------------------------------------------------------------

UsbStack::UsbStack() : backend_(makeBackendFromEnvironment())
{
    // Made before the stack is done, so that it outlives the devices the stack's table holds.
    releases();
}

UsbStack& UsbStack::instance()
{
    static UsbStack stack;
    return stack;
}

std::shared_ptr<UsbBackend> UsbStack::backend() const
{
    std::lock_guard lock(mutex_);
    return backend_;
}

void UsbStack::replaceBackend(std::shared_ptr<UsbBackend> backend)
{
    std::map<Handle, std::shared_ptr<OpenDevice>> old;
    std::shared_ptr<UsbBackend> oldBackend;
    {
        std::lock_guard lock(mutex_);
        old.swap(handles_);
        shared_.clear();
        oldBackend = std::move(backend_);
        backend_ = std::move(backend);
    }
    for (auto& [h, d] : old)
        d->close();
}

Handle UsbStack::open(const std::string& sysName, const std::vector<std::uint8_t>& interfaces, UsbError& error)
{
    std::vector<std::uint8_t> sorted = interfaces;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::shared_ptr<UsbBackend> backend;
    {
        std::lock_guard lock(mutex_);
        backend = backend_;
        if (auto it = shared_.find(Key{sysName, sorted}); it != shared_.end()) {
            // A device that went away (and perhaps came back) is opened anew.
            if (auto d = it->second.lock(); d && d->attached()) {
                d->reopen();
                const Handle h = nextHandle_++;
                handles_.emplace(h, std::move(d));
                error = UsbError::Success;
                return h;
            }
        }
    }
    if (!backend) {
        error = UsbError::NotSupported;
        return kInvalidHandle;
    }
    std::vector<UsbDeviceInfo> devices;
    error = backend->listDevices(devices);
    if (error != UsbError::Success)
        return kInvalidHandle;
    auto info =
        std::find_if(devices.begin(), devices.end(), [&](const UsbDeviceInfo& d) { return d.sysName == sysName; });
    if (info == devices.end()) {
        error = UsbError::NotFound;
        return kInvalidHandle;
    }
    std::unique_ptr<UsbSession> session;
    error = backend->open(sysName, sorted, session);
    if (error != UsbError::Success)
        return kInvalidHandle;
    const auto walked = walkConfig(info->activeConfigDescriptor());
    std::vector<EndpointSpec> endpoints;
    for (const auto* i : walked.primaryInterfaces()) {
        if (!sorted.empty() && !std::binary_search(sorted.begin(), sorted.end(), i->number))
            continue;
        for (const auto& e : i->endpoints)
            endpoints.push_back(
                {e[2], static_cast<TransferType>(e[3] & 3), static_cast<std::uint16_t>((e[4] | (e[5] << 8)) & 0x7FF)});
    }
    auto device = std::make_shared<OpenDevice>(sysName, sorted, std::move(session), std::move(endpoints));
    std::lock_guard lock(mutex_);
    if (backend_ != backend) { // replaced meanwhile
        error = UsbError::NoDevice;
        return kInvalidHandle;
    }
    const Handle h = nextHandle_++;
    handles_.emplace(h, device);
    shared_[Key{sysName, sorted}] = device;
    error = UsbError::Success;
    return h;
}

void UsbStack::close(Handle handle)
{
    std::shared_ptr<OpenDevice> device;
    bool last = true;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end())
            return;
        device = std::move(it->second);
        handles_.erase(it);
        for (auto& [h, d] : handles_)
            if (d == device)
                last = false;
    }
    if (last)
        device->close();
    // The device is released when the transfers that still hold it return.
}

std::shared_ptr<OpenDevice> UsbStack::find(Handle handle) const
{
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

std::unique_ptr<UsbBackend::Subscription> UsbStack::watchRemoval(Handle handle, std::function<void()> gone) const
{
    // Keeps the backend alive for as long as its subscription: the watch may outlive a
    // replaceBackend.
    struct Watch final : UsbBackend::Subscription {
        std::shared_ptr<UsbBackend> bus;
        std::unique_ptr<UsbBackend::Subscription> subscription; // ends before the bus goes
    };
    const std::shared_ptr<OpenDevice> device = find(handle);
    std::shared_ptr<UsbBackend> bus = backend();
    if (!device || !bus)
        return nullptr;
    auto watch = std::make_unique<Watch>();
    watch->subscription =
        bus->subscribe([sysName = device->sysName(), gone = std::move(gone)](const HotplugEvent& event) {
            if (event.kind == HotplugKind::Removed && !event.interfaceOnly && event.sysName == sysName)
                gone();
        });
    if (!watch->subscription)
        return nullptr;
    watch->bus = std::move(bus);
    return watch;
}

void UsbStack::closeAll(std::chrono::milliseconds wait)
{
    std::map<Handle, std::shared_ptr<OpenDevice>> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(handles_);
        shared_.clear();
    }
    // Each device ends what it has in flight once, and a call that reaches it afterwards ends at
    // once: what still holds a device are calls that are ending.
    for (auto& [h, d] : old)
        d->close();
    old.clear();
    Releases& r = releases();
    std::unique_lock lock(r.mutex);
    r.released.wait_for(lock, wait, [&] { return r.alive == 0; });
}

std::size_t UsbStack::openHandleCount() const
{
    std::lock_guard lock(mutex_);
    return handles_.size();
}

} // namespace valkyn::usb
