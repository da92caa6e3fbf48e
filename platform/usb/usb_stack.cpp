#include "platform/usb/usb_stack.h"

#include "platform/usb/config_walk.h"
#include "platform/usb/emulated_bus.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

namespace valkyn::usb {

// Per IN endpoint: reads on one endpoint are serialised, and the rest of a packet that a read did
// not want waits here for the next read.
struct OpenDevice::InState {
    std::mutex mutex;
    std::vector<std::uint8_t> carry;
    std::size_t carryPos = 0;
    std::vector<std::uint8_t> staging;
    std::atomic<std::size_t> carried{0};
};

// Per endpoint and direction: the abort count, and how many calls in progress began at the present
// count and how many before it.
//
// Why a count: a stop is "set a flag, then abort", and a call is "look at the flag, then call";
// an abort that came before the call reached the device would otherwise be used up and the call
// wait its whole time-out. A call records itself (under the gate's lock) with the count it began
// with. An abort raises the count and cancels the endpoint's direct transfers in one step under
// the session's lock (UsbSession::cancelCalls), which the session looks at a call's count under
// before it starts its transfer: a call that began before the abort either has its transfer
// pending and is cancelled, or finds the count raised and ends without moving anything, and a
// call that began after is not touched. The abort then waits until every call recorded before
// has ended. A caller that takes the count before it looks at its flag (read/write with
// abortCount) closes the last gap, between its flag and its call.
struct OpenDevice::Gate {
    mutable std::mutex mutex;
    std::condition_variable ended; // a call that began before the present count has ended
    std::atomic<std::uint64_t> aborts{0};
    std::size_t current = 0; // calls begun at the present count
    std::size_t older = 0;   // calls begun before it: an abort waits for these
};

// A call's record in its gate, for the length of the call. Two counts are all an abort needs:
// raising the count turns every call in progress into an older one.
class OpenDevice::Call {
public:
    Call(Gate& gate, std::uint64_t abortCount, const std::atomic<bool>& closed) : gate_(gate), began_(abortCount)
    {
        std::lock_guard lock(gate_.mutex);
        if (closed || gate_.aborts.load(std::memory_order_acquire) != abortCount)
            return;
        ++gate_.current;
        recorded_ = true;
    }
    ~Call()
    {
        if (!recorded_)
            return;
        bool older = false;
        {
            std::lock_guard lock(gate_.mutex);
            older = gate_.aborts.load(std::memory_order_relaxed) != began_;
            --(older ? gate_.older : gate_.current);
        }
        if (older) // only an abort waits, and only for older calls
            gate_.ended.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // An abort came after the count the call began with.
    bool cancelled() const { return !recorded_; }

private:
    Gate& gate_;
    const std::uint64_t began_;
    bool recorded_ = false;
};

namespace {
constexpr std::size_t kGates = 32;
std::size_t gateIndex(std::uint8_t address)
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
    : sysName_(std::move(sysName)),
      interfaces_(std::move(interfaces)),
      session_(std::move(session)),
      endpoints_(std::move(endpoints)),
      gates_(std::make_unique<Gate[]>(kGates))
{}

OpenDevice::~OpenDevice() = default;

const EndpointSpec* OpenDevice::endpoint(std::uint8_t address) const
{
    for (const auto& e : endpoints_)
        if (e.address == address)
            return &e;
    return nullptr;
}

OpenDevice::InState& OpenDevice::inState(std::uint8_t number)
{
    std::lock_guard lock(mutex_);
    auto& s = inStates_[number];
    if (!s)
        s = std::make_unique<InState>();
    return *s;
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

namespace {
// Bytes that moved are a result, whatever ended the transfer afterwards.
UsbError keepBytes(UsbError e, std::size_t transferred)
{
    return transferred > 0 ? UsbError::Success : e;
}
} // namespace

OpenDevice::Gate& OpenDevice::gateOf(std::uint8_t address) const
{
    return gates_[gateIndex(address)];
}

std::uint64_t OpenDevice::abortCount(std::uint8_t address) const
{
    return gateOf(address).aborts.load(std::memory_order_acquire);
}

std::size_t OpenDevice::callsInProgress(std::uint8_t address) const
{
    Gate& g = gateOf(address);
    std::lock_guard lock(g.mutex);
    return g.current + g.older;
}

void OpenDevice::endCalls(std::uint8_t address, const std::function<void()>& first)
{
    Gate& g = gateOf(address);
    {
        std::lock_guard lock(g.mutex);
        g.older += std::exchange(g.current, 0);
        session_->cancelCalls(address, g.aborts);
    }
    if (first)
        first();
    // One cancellation has reached every call that began before; their ends are what is waited for.
    std::unique_lock lock(g.mutex);
    g.ended.wait(lock, [&] { return g.older == 0; });
}

UsbError OpenDevice::read(std::uint8_t number, std::uint8_t* buffer, std::size_t length, std::size_t& transferred)
{
    return read(number, buffer, length, transferred, abortCount(static_cast<std::uint8_t>(0x80 | (number & 0x0F))));
}

UsbError OpenDevice::read(std::uint8_t number, std::uint8_t* buffer, std::size_t length, std::size_t& transferred,
                          std::uint64_t abortCount)
{
    transferred = 0;
    const std::uint8_t address = static_cast<std::uint8_t>(0x80 | (number & 0x0F));
    const EndpointSpec* ep = endpoint(address);
    if (!ep || ep->type == TransferType::Control || (!buffer && length))
        return UsbError::InvalidParam;
    if (length == 0)
        return UsbError::Success;
    InState& st = inState(number);
    std::lock_guard lock(st.mutex);
    Gate& gate = gateOf(address);
    const Call call(gate, abortCount, closed_);
    if (call.cancelled())
        return UsbError::Cancelled;
    const auto timeout = timeoutFor(ep->type, true);
    if (st.carryPos < st.carry.size()) {
        const std::size_t n = std::min(length, st.carry.size() - st.carryPos);
        std::memcpy(buffer, st.carry.data() + st.carryPos, n);
        st.carryPos += n;
        if (st.carryPos == st.carry.size()) {
            st.carry.clear();
            st.carryPos = 0;
        }
        st.carried = st.carry.size() - st.carryPos;
        transferred = n;
        return UsbError::Success;
    }
    // Ask for whole packets, so that a packet longer than what is left of `length` is not cut
    // (the device would overflow the transfer and its bytes would be lost); the rest is carried.
    // Buffered reads take the same whole packets from what the transfers brought.
    const std::size_t mps = std::max<std::size_t>(ep->maxPacket, 1);
    const std::size_t want = length % mps == 0 ? length : (length / mps + 1) * mps;
    if (want != length)
        st.staging.resize(want);
    std::uint8_t* into = want == length ? buffer : st.staging.data();
    std::size_t got = 0;
    UsbError e = UsbError::Success;
    bool direct = true;
    if (UploadStream* up = uploadOf(number))
        e = up->read(into, want, timeout, got, direct, CallTicket{&gate.aborts, abortCount});
    if (direct) {
        TransferRequest rq;
        rq.endpointAddress = address;
        rq.type = ep->type;
        rq.timeout = timeout;
        rq.buffer = into;
        rq.length = want;
        rq.aborts = &gate.aborts;
        rq.abortCount = abortCount;
        e = session_->transfer(rq);
        got = rq.transferred;
    }
    const std::size_t n = std::min(got, length);
    if (into != buffer) {
        std::memcpy(buffer, into, n);
        if (got > n) {
            st.carry.assign(st.staging.begin() + static_cast<std::ptrdiff_t>(n),
                            st.staging.begin() + static_cast<std::ptrdiff_t>(got));
            st.carryPos = 0;
        }
        st.carried = st.carry.size() - st.carryPos;
    }
    transferred = n;
    return keepBytes(e, n);
}

UsbError OpenDevice::write(std::uint8_t number, const std::uint8_t* buffer, std::size_t length,
                           std::size_t& transferred)
{
    return write(number, buffer, length, transferred, abortCount(static_cast<std::uint8_t>(number & 0x0F)));
}

UsbError OpenDevice::write(std::uint8_t number, const std::uint8_t* buffer, std::size_t length,
                           std::size_t& transferred, std::uint64_t abortCount)
{
    transferred = 0;
    const std::uint8_t address = static_cast<std::uint8_t>(number & 0x0F);
    const EndpointSpec* ep = endpoint(address);
    if (!ep || ep->type == TransferType::Control || (!buffer && length))
        return UsbError::InvalidParam;
    Gate& gate = gateOf(address);
    const Call call(gate, abortCount, closed_);
    if (call.cancelled())
        return UsbError::Cancelled;
    const CallTicket ticket{&gate.aborts, abortCount};
    const auto timeout = timeoutFor(ep->type, false);
    const bool buffered = bufferedDownload_;
    if (DownloadQueue* q = downloadOf(number, buffered)) {
        const UsbError e =
            buffered ? q->write(buffer, length, timeout, timeout, transferred, ticket) : q->settle(timeout, ticket);
        if (e != UsbError::Success && e != UsbError::NotSupported)
            return e;
        if (buffered && e == UsbError::Success)
            return e;
    }
    TransferRequest rq;
    rq.endpointAddress = address;
    rq.type = ep->type;
    rq.buffer = const_cast<std::uint8_t*>(buffer); // OUT: the backend only reads it
    rq.length = length;
    rq.timeout = timeout;
    rq.aborts = &gate.aborts;
    rq.abortCount = abortCount;
    const UsbError e = session_->transfer(rq);
    transferred = rq.transferred;
    return keepBytes(e, transferred);
}

void OpenDevice::abortRead(std::uint8_t number)
{
    UploadStream* up = uploadOf(number);
    endCalls(static_cast<std::uint8_t>(0x80 | (number & 0x0F)), [up] {
        if (up)
            up->abort();
    });
}

std::uint64_t OpenDevice::abortWrite(std::uint8_t number)
{
    // The queue cancels its own transfers first: cancelled under the session alone, their
    // completions would come before the queue knows of the abort, count as a failure for the next
    // write and be missing from the bytes the abort reports. An unqueued write is cancelled after.
    DownloadQueue* q = downloadOf(number, false);
    std::uint64_t notSent = 0;
    endCalls(static_cast<std::uint8_t>(number & 0x0F), [&] {
        if (q)
            notSent = q->abort();
    });
    return notSent;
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
        if (e.address & 0x80)
            abortRead(e.address);
        else
            abortWrite(e.address);
    }
}

UsbError OpenDevice::takeDownloadFailure(std::uint8_t& number)
{
    std::vector<std::pair<std::uint8_t, UploadStream*>> ups;
    std::vector<std::pair<std::uint8_t, DownloadQueue*>> downs;
    buffers(ups, downs);
    for (auto& [n, q] : downs)
        if (const UsbError e = q->takeFailure(); e != UsbError::Success) {
            number = n;
            return e;
        }
    return UsbError::Success;
}

void OpenDevice::buffers(std::vector<std::pair<std::uint8_t, UploadStream*>>& ups,
                         std::vector<std::pair<std::uint8_t, DownloadQueue*>>& downs) const
{
    std::lock_guard lock(mutex_);
    for (auto& [n, u] : uploads_)
        if (u)
            ups.emplace_back(n, u.get());
    for (auto& [n, d] : downloads_)
        if (d)
            downs.emplace_back(n, d.get());
}

UploadStream* OpenDevice::uploadOf(std::uint8_t number) const
{
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(static_cast<std::uint8_t>(number & 0x0F));
    return it == uploads_.end() ? nullptr : it->second.get();
}

DownloadQueue* OpenDevice::downloadOf(std::uint8_t number, bool make)
{
    const auto n = static_cast<std::uint8_t>(number & 0x0F);
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(n);
    if (it != downloads_.end())
        return it->second.get();
    const EndpointSpec* ep = endpoint(n);
    if (!make || !ep)
        return nullptr;
    return downloads_.emplace(n, std::make_unique<DownloadQueue>(*session_, n, ep->type)).first->second.get();
}

OpenDevice::DownloadCounts OpenDevice::downloadCounts(std::uint8_t number) const
{
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(static_cast<std::uint8_t>(number & 0x0F));
    if (it == downloads_.end() || !it->second)
        return {};
    const auto c = it->second->counts();
    return {c.queued, c.inFlight, c.notSent};
}

bool OpenDevice::waitDownloadIdle(std::uint8_t number, std::chrono::milliseconds stall)
{
    DownloadQueue* q = downloadOf(number, false);
    return !q || q->waitIdle(stall);
}

UsbError OpenDevice::control(const SetupPacket& setup, std::span<std::uint8_t> data, std::size_t& transferred)
{
    transferred = 0;
    if (data.size() < setup.wLength)
        return UsbError::InvalidParam;
    return session_->control(setup, data.first(setup.wLength), timeoutFor(TransferType::Control, setup.isIn()),
                             transferred);
}

UsbError OpenDevice::resetEndpoint(std::uint8_t address)
{
    if (!endpoint(address))
        return UsbError::InvalidParam;
    // Buffered transfers end before the halt is cleared, and none is submitted until it is; what
    // they kept goes with the reset. Calls that began before end (Cancelled).
    const bool in = (address & 0x80) != 0;
    UploadStream* up = in ? uploadOf(address & 0x0F) : nullptr;
    DownloadQueue* q = in ? nullptr : downloadOf(address & 0x0F, false);
    endCalls(address, [&] {
        if (up)
            up->suspendAndDrop();
        if (q)
            q->suspend();
    });
    const UsbError e = session_->clearHalt(address);
    if (up)
        up->resume();
    if (q)
        q->resume();
    if (in) {
        // A read that is waiting on the device holds the endpoint's state for its whole time-out;
        // the reset (asked for on the user-interface thread) must not wait behind it. Such a read
        // found nothing kept when it began, and what it keeps afterwards came after the reset.
        InState& st = inState(address & 0x0F);
        std::unique_lock lock(st.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            st.carry.clear();
            st.carryPos = 0;
            st.carried = 0;
        }
    }
    return e;
}

UsbError OpenDevice::resetDevice()
{
    std::vector<std::pair<std::uint8_t, UploadStream*>> ups;
    std::vector<std::pair<std::uint8_t, DownloadQueue*>> downs;
    buffers(ups, downs);
    // Nothing buffered is in flight or submitted during the reset: reads and writes that began
    // before it end (Cancelled); those that begin during it wait for it.
    for (const auto& ep : endpoints_) {
        const std::uint8_t n = ep.address & 0x0F;
        endCalls(ep.address, [&] {
            for (auto& [number, u] : ups)
                if ((ep.address & 0x80) && number == n)
                    u->suspendAndDrop();
            for (auto& [number, d] : downs)
                if (!(ep.address & 0x80) && number == n)
                    d->suspend();
        });
    }
    const UsbError e = session_->resetDevice();
    for (auto& [n, u] : ups)
        u->resume();
    for (auto& [n, d] : downs)
        d->resume();
    std::lock_guard lock(mutex_);
    for (auto& [n, st] : inStates_) {
        std::unique_lock l(st->mutex, std::try_to_lock); // a read in progress keeps its own state
        if (l.owns_lock()) {
            st->carry.clear();
            st->carryPos = 0;
            st->carried = 0;
        }
    }
    return e;
}

void OpenDevice::setBufferedUpload(std::uint8_t number, bool on, std::uint32_t size)
{
    const auto n = static_cast<std::uint8_t>(number & 0x0F);
    const EndpointSpec* ep = endpoint(static_cast<std::uint8_t>(0x80 | n));
    if (!ep || ep->type == TransferType::Control)
        return;
    UploadStream* up = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = uploads_.find(n);
        if (it == uploads_.end()) {
            if (!on)
                return;
            it = uploads_.emplace(n, std::make_unique<UploadStream>(*session_, ep->address, ep->type, ep->maxPacket))
                     .first;
        }
        up = it->second.get();
    }
    if (on)
        up->start(size);
    else // a waiting read ends at once (Cancelled), and what is in flight is cancelled
        endCalls(ep->address, [up] { up->stop(); });
}

std::size_t OpenDevice::carried(std::uint8_t number) const
{
    const UploadStream* up = uploadOf(number);
    const std::size_t buffered = up ? up->counts().buffered : 0;
    std::lock_guard lock(mutex_);
    auto it = inStates_.find(number);
    return buffered + (it == inStates_.end() ? 0 : it->second->carried.load());
}

std::size_t OpenDevice::uploadsInFlight(std::uint8_t number) const
{
    const UploadStream* up = uploadOf(number);
    return up ? up->counts().inFlight : 0;
}

void OpenDevice::drainUpload(std::uint8_t number)
{
    if (UploadStream* up = uploadOf(number))
        up->drain();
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
