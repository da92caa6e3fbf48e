#include "platform/usb/buffered_transfers.h"

#include "platform/usb/brief_lock.h"
#include "platform/usb/cancel_wait.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace valkyn::usb {

namespace {
using Clock = std::chrono::steady_clock;

// Failures that end a transfer without saying anything about the endpoint.
bool quiet(UsbError e)
{
    return e == UsbError::Success || e == UsbError::Timeout || e == UsbError::Cancelled;
}

// The backend's time-out of a transfer kept in flight for reads: reads time themselves, so this
// only guards against a completion that never comes.
constexpr auto kLostCompletionBound = std::chrono::hours(1);

// The backend's time-out of a queued write, which only guards against a completion that never
// comes: the write's own time-out is kept by the watch thread, from when the write is the head.
// No write waits longer than the time-outs of the writes queued up to it together (the queue
// fails when the head's runs out), so a bound of the queue as a whole never ends one that a
// direct write would not end. Within the 32-bit milliseconds of libusb's clock.
std::chrono::milliseconds queuedBound(std::chrono::milliseconds upToIt)
{
    constexpr std::chrono::milliseconds kLongest{std::numeric_limits<std::uint32_t>::max()};
    return std::min<std::chrono::milliseconds>(upToIt + kLostCompletionBound, kLongest);
}

TransferRequest request(std::uint8_t address, TransferType type, std::uint8_t* buffer, std::size_t length,
                        std::chrono::milliseconds timeout)
{
    TransferRequest r;
    r.endpointAddress = address;
    r.type = type;
    r.buffer = buffer;
    r.length = length;
    r.timeout = timeout;
    return r;
}

thread_local CompletionBurst* openBurst = nullptr;

} // namespace

// ---- bursts of completions ------------------------------------------------------------------

CompletionBurst::CompletionBurst() : outer_(openBurst)
{
    openBurst = this;
}

CompletionBurst::~CompletionBurst()
{
    openBurst = outer_;
    flush();
}

bool CompletionBurst::gather(Receiver* to, void* slot, UsbError result)
{
    CompletionBurst* b = openBurst;
    if (!b)
        return false;
    if (b->count_ == kMax)
        b->flush();
    b->to_[b->count_] = to;
    b->slots_[b->count_] = slot;
    b->results_[b->count_] = result;
    ++b->count_;
    return true;
}

void CompletionBurst::flush()
{
    // Runs of one receiver go together; the order of the ends holds across receivers too.
    const std::size_t count = std::exchange(count_, 0);
    for (std::size_t i = 0; i < count;) {
        std::size_t j = i + 1;
        while (j < count && to_[j] == to_[i])
            ++j;
        to_[i]->completedBurst(slots_.data() + i, results_.data() + i, j - i);
        i = j;
    }
}

// ---- upload -----------------------------------------------------------------------------------

struct UploadStream::Slot {
    std::unique_ptr<std::uint8_t[]> data; // not cleared: a transfer overwrites what it brings
    std::size_t size = 0;
    TransferRequest request;
    std::size_t got = 0; // bytes the transfer brought
    std::size_t pos = 0; // of them read
    UsbError result = UsbError::Success;
    bool ready = false; // ended (else in flight)
    std::uint64_t epoch = 0;
    std::list<Slot>::iterator self; // in order_ or spare_
    // A failure to report, no bytes (a zero-length packet is a success with none).
    bool error() const { return ready && got == 0 && result != UsbError::Success; }
    // Whether a read may go on into the next transfer: this one ended full.
    bool full() const { return got == size && result == UsbError::Success; }
};

UploadStream::UploadStream(UsbSession& session, std::uint8_t address, TransferType type, std::size_t maxPacket)
    : session_(session), address_(address), type_(type), maxPacket_(std::max<std::size_t>(maxPacket, 1))
{}

UploadStream::~UploadStream()
{
    std::unique_lock lock(mutex_);
    on_ = false;
    resetting_ = true;
    waitIdleLocked(lock);
}

void UploadStream::waitIdleLocked(std::unique_lock<std::mutex>& lock)
{
    // Nothing is submitted meanwhile (the caller has stopped it), so the cancellation reaches every
    // transfer in flight and each one's end comes.
    cancelAndWait(lock, changed_, [&] { session_.abort(address_); }, [&] { return inFlight_ == 0; });
}

void UploadStream::start(std::size_t size)
{
    std::lock_guard lock(mutex_);
    if (unsupported_)
        return;
    size_ = std::max<std::size_t>((size + maxPacket_ - 1) / maxPacket_, 1) * maxPacket_;
    baseDepth_ = depth_ = std::clamp<std::size_t>(kUploadBytesInFlight / size_, 2, kUploadMaxInFlight);
    maxDepth_ = std::max(baseDepth_, std::min(kUploadBytesInFlightGrown / size_, kUploadMaxInFlightGrown));
    baseCapacity_ = capacity_ =
        std::max(depth_, std::clamp<std::size_t>(kUploadBytesKept / size_, 4, 2 * kUploadMaxInFlight));
    rateSince_ = Clock::now();
    rateBytes_ = 0;
    on_ = true;
    paused_ = false;
    drained_ = false;
    // The fixed set of slots, whole: submitting then takes no allocation. Kept slots of another
    // size get theirs once they have been read.
    for (Slot& s : spare_)
        fitLocked(s);
    while (order_.size() + spare_.size() < capacity_) {
        Slot& s = spare_.emplace_back();
        s.self = std::prev(spare_.end());
        fitLocked(s);
    }
    fillLocked();
}

void UploadStream::fitLocked(Slot& s)
{
    if (s.size == size_)
        return;
    s.data = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    s.size = size_;
    ++buffers_;
}

std::list<UploadStream::Slot>::iterator UploadStream::spareLocked()
{
    if (spare_.empty()) {
        spare_.emplace_back();
        spare_.back().self = std::prev(spare_.end());
    }
    return std::prev(spare_.end());
}

void UploadStream::stop()
{
    std::lock_guard lock(mutex_);
    if (!on_)
        return;
    on_ = false;
    changed_.notify_all();
    if (inFlight_ > 0)
        session_.abort(address_);
}

void UploadStream::abort()
{
    std::lock_guard lock(mutex_);
    paused_ = true;
    changed_.notify_all();
    if (inFlight_ > 0)
        session_.abort(address_);
}

void UploadStream::suspendAndDrop()
{
    std::unique_lock lock(mutex_);
    resetting_ = true;
    ++epoch_;
    for (auto it = order_.begin(); it != order_.end();) {
        const auto next = std::next(it);
        if (it->ready)
            spare_.splice(spare_.end(), order_, it);
        it = next;
    }
    buffered_ = 0;
    errors_ = 0;
    changed_.notify_all();
    waitIdleLocked(lock);
}

void UploadStream::drain()
{
    std::unique_lock lock(mutex_);
    paused_ = drained_ = true;
    changed_.notify_all();
    waitIdleLocked(lock);
}

void UploadStream::resume()
{
    std::lock_guard lock(mutex_);
    resetting_ = false;
    paused_ = false;
    drained_ = false;
    fillLocked();
    changed_.notify_all();
}

void UploadStream::pushErrorLocked(std::list<Slot>::iterator at, UsbError e)
{
    const auto it = spareLocked();
    it->ready = true;
    it->result = e;
    it->got = it->pos = 0;
    it->epoch = epoch_;
    order_.splice(at, spare_, it);
    ++errors_;
}

void UploadStream::fillLocked()
{
    // After a failure nothing more is asked for until a read has reported it.
    while (on_ && !paused_ && !resetting_ && !expiring_ && errors_ == 0 && inFlight_ < depth_ &&
           order_.size() < capacity_) {
        const auto it = spareLocked();
        Slot& s = *it;
        fitLocked(s);
        s.request = request(address_, type_, s.data.get(), size_, kLostCompletionBound);
        s.got = s.pos = 0;
        s.result = UsbError::Success;
        s.ready = false;
        s.epoch = epoch_;
        order_.splice(order_.end(), spare_, it);
        ++inFlight_;
        const UsbError e = session_.submit(s.request, [this, slot = &s](UsbError r) { completed(slot, r); });
        if (e == UsbError::Success)
            continue;
        --inFlight_;
        spare_.splice(spare_.end(), order_, it);
        if (e == UsbError::NotSupported) {
            unsupported_ = true;
            on_ = false;
        } else {
            pushErrorLocked(order_.end(), e);
        }
        changed_.notify_all();
        return;
    }
}

void UploadStream::completed(Slot* slot, UsbError result)
{
    if (CompletionBurst::gather(this, slot, result))
        return;
    void* const slots[] = {slot};
    completedBurst(slots, &result, 1);
}

void UploadStream::completedBurst(void* const* slots, const UsbError* results, std::size_t count)
{
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i)
        endedLocked(static_cast<Slot*>(slots[i]), results[i]);
    fillLocked();
    // Only a read that can go on is woken, and whoever waits for the last transfer's end.
    if ((readers_ > 0 && !order_.empty() && order_.front().ready) || inFlight_ == 0)
        changed_.notify_all();
}

void UploadStream::endedLocked(Slot* slot, UsbError result)
{
    --inFlight_;
    const auto it = slot->self;
    slot->got = std::min(slot->request.transferred, slot->size);
    slot->result = result;
    if (slot->epoch != epoch_ || (slot->got == 0 && result != UsbError::Success && quiet(result))) {
        // Dropped by a reset, or it ended by a time-out or an abort with nothing: free again.
        spare_.splice(spare_.end(), order_, it);
        return;
    }
    measureLocked(slot->got);
    slot->ready = true;
    buffered_ += slot->got;
    if (!quiet(result)) {
        if (slot->got == 0)
            ++errors_;
        else // the bytes first, then the failure, as a direct read gives them
            pushErrorLocked(std::next(it), result);
    }
}

void UploadStream::measureLocked(std::size_t got)
{
    // What is in flight covers kUploadInFlightTime at the rate the last window delivered, so that a
    // reader (or a machine) that stalls that long loses nothing of a streaming source.
    constexpr auto kWindow = std::chrono::milliseconds(20);
    rateBytes_ += got;
    const auto now = Clock::now();
    if (now - rateSince_ < kWindow)
        return;
    const double perSecond = static_cast<double>(rateBytes_) / std::chrono::duration<double>(now - rateSince_).count();
    const double wanted = perSecond * std::chrono::duration<double>(kUploadInFlightTime).count();
    const auto transfers = static_cast<std::size_t>(std::min(wanted / static_cast<double>(size_) + 1.0, 1e6));
    depth_ = std::clamp(transfers, baseDepth_, maxDepth_);
    capacity_ = std::max(baseCapacity_, 2 * depth_);
    rateSince_ = now;
    rateBytes_ = 0;
}

UploadStream::Wait UploadStream::waitFrontLocked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                                 const CallTicket& ticket)
{
    for (;;) {
        if (ticket.stale())
            return Wait::Cancelled;
        if (!resetting_) {
            if (!order_.empty() && order_.front().ready)
                return Wait::Ready;
            if (drained_) // only what was kept is read: nothing more comes
                return Wait::Timeout;
            if (!on_ && order_.empty())
                return Wait::Off;
            if (on_ && paused_) { // this read began after the abort: submitting goes on
                paused_ = false;
                fillLocked();
                continue;
            }
        }
        ++readers_;
        const auto status = changed_.wait_until(lock, deadline);
        --readers_;
        if (status == std::cv_status::timeout) {
            if (ticket.stale())
                return Wait::Cancelled;
            if (!resetting_ && !order_.empty() && !order_.front().ready) {
                // A direct read would end now with the packets the device has handed over so
                // far: the transfer in flight is cancelled to give them (those behind it, which
                // the device fills only after it, are submitted again afterwards).
                expiring_ = true;
                waitIdleLocked(lock);
                expiring_ = false;
                if (ticket.stale())
                    return Wait::Cancelled;
            }
            return !resetting_ && !order_.empty() && order_.front().ready ? Wait::Ready : Wait::Timeout;
        }
    }
}

void UploadStream::recycleFrontLocked()
{
    spare_.splice(spare_.end(), order_, order_.begin());
}

UsbError UploadStream::read(std::uint8_t* buffer, std::size_t want, std::chrono::milliseconds timeout, std::size_t& got,
                            bool& unbuffered, const CallTicket& ticket)
{
    got = 0;
    unbuffered = false;
    std::unique_lock lock(mutex_, std::defer_lock);
    lockBriefly(lock); // completions hold it for a burst's bookkeeping and resubmissions
    if (ticket.stale())
        return UsbError::Cancelled;
    if (drained_ && (order_.empty() || !order_.front().ready))
        drained_ = false; // nothing kept: an ordinary read, which asks the device again
    if (!on_ && order_.empty() && !resetting_) {
        unbuffered = true;
        return UsbError::Success;
    }
    const auto deadline = Clock::now() + timeout;
    switch (waitFrontLocked(lock, deadline, ticket)) {
    case Wait::Cancelled: return UsbError::Cancelled;
    case Wait::Timeout: fillLocked(); return UsbError::Timeout;
    case Wait::Off: unbuffered = true; return UsbError::Success;
    case Wait::Ready: break;
    }
    if (order_.front().error()) {
        const UsbError e = order_.front().result;
        recycleFrontLocked();
        --errors_;
        fillLocked();
        return e;
    }
    // Whole packets, as a direct transfer of `want` bytes would take them from the device.
    for (;;) {
        Slot& s = order_.front();
        bool shortPacket = false;
        while (got < want && s.pos < s.got) {
            const std::size_t n = std::min(maxPacket_, s.got - s.pos);
            std::memcpy(buffer + got, s.data.get() + s.pos, n);
            s.pos += n;
            got += n;
            buffered_ -= n;
            if (n < maxPacket_) {
                shortPacket = true;
                break;
            }
        }
        if (s.pos < s.got)
            break; // the read has its bytes; the rest of the transfer is for the next one
        const bool full = s.full();
        // A zero-length packet after the bytes that filled this read ends the next read.
        if (!full && !shortPacket && s.result == UsbError::Success && got == want)
            break;
        recycleFrontLocked();
        if (!full || got == want)
            break;
        // Ended full and more is wanted: a direct transfer would go on with the next packets, up
        // to its time-out; an abort or a failure then ends it with what it has.
        if (waitFrontLocked(lock, deadline, ticket) != Wait::Ready || order_.front().error())
            break;
    }
    fillLocked();
    return UsbError::Success;
}

UploadStream::Counts UploadStream::counts() const
{
    std::lock_guard lock(mutex_);
    return {buffered_, inFlight_, buffers_};
}

// ---- download ---------------------------------------------------------------------------------

struct DownloadQueue::Slot {
    std::vector<std::uint8_t> data;
    TransferRequest request;
    std::chrono::milliseconds timeout{0}; // the write's, from when the device could take it
    std::uint64_t epoch = 0;
    bool timedOut = false; // the watch thread cancelled it as the head that ran out of time
    WriteTicket fate;      // told when the transfer ends
    std::list<Slot>::iterator self; // in queue_ or spare_
};

DownloadQueue::DownloadQueue(UsbSession& session, std::uint8_t address, TransferType type)
    : session_(session), address_(address), type_(type)
{}

DownloadQueue::~DownloadQueue()
{
    {
        std::unique_lock lock(mutex_);
        ++epoch_;
        ++suspended_;
        stopping_ = true;
        watchChanged_.notify_all();
        cancelAndWait(lock, changed_, [&] { session_.abort(address_); }, [&] { return inFlight_ == 0; });
    }
    if (watcher_.joinable())
        watcher_.join();
}

UsbError DownloadQueue::write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds timeout,
                              std::size_t& queued, const CallTicket& ticket, WriteTicket* fate,
                              const QueuedWrite* after)
{
    queued = 0;
    // Only the plain write is told an earlier write's failure; one with a ticket has its own.
    const bool plain = fate == nullptr;
    // A ticket the caller is done with is used again for this write: no allocation per write.
    WriteTicket reuse = fate ? std::move(*fate) : nullptr;
    std::unique_lock lock(mutex_, std::defer_lock);
    lockBriefly(lock); // completions hold it for a burst's bookkeeping only
    const auto cut = [&] { return after && after->cutShort(); };
    const auto roomOrEnd = [&] {
        return (plain && failure_ != UsbError::Success) || ticket.stale() || cut() ||
               (suspended_ == 0 && inFlight_ < kDownloadMaxQueued &&
                (queued_ + length <= kDownloadBytesQueued || inFlight_ == 0));
    };
    bool room = roomOrEnd();
    if (!room) {
        // Woken once the queue has room for this write and a quarter of the bound more, so that
        // a full queue costs one wake-up per burst of writes, not one per transfer that ends.
        const std::size_t fits = length < kDownloadBytesQueued ? kDownloadBytesQueued - length : 0;
        wakeBytes_ = std::max(wakeBytes_, std::min(fits, kDownloadBytesQueued / 4 * 3));
        ++roomWaiters_;
        room = changed_.wait_until(lock, Clock::now() + timeout, roomOrEnd);
        if (--roomWaiters_ == 0)
            wakeBytes_ = 0;
    }
    if (plain && failure_ != UsbError::Success) {
        // The failure cancelled what was queued behind it; once those have ended the queue is
        // empty, and a write after this report starts clean.
        changed_.wait(lock, [&] { return inFlight_ == 0; });
        return std::exchange(failure_, UsbError::Success);
    }
    // The writer's previous write left bytes behind: this one must not reach the device after
    // the hole (the writer tells or writes again what did not go, then this).
    if (ticket.stale() || cut())
        return UsbError::Cancelled;
    if (!room) {
        // The device took nothing for a whole time-out: this failure ends the queue as a failed
        // transfer does, so that what was queued ahead neither goes later nor fails later and is
        // reported a second time.
        cancelLocked(lock);
        return UsbError::Timeout;
    }
    if (spare_.empty()) {
        spare_.emplace_back();
        spare_.back().self = std::prev(spare_.end());
    }
    const auto it = std::prev(spare_.end());
    Slot& s = *it;
    s.data.assign(data, data + length);
    // The backend's clock starts now, long before the device can take these bytes.
    timeoutsQueued_ += timeout;
    s.request = request(address_, type_, s.data.data(), length, queuedBound(timeoutsQueued_));
    s.timeout = timeout;
    s.epoch = epoch_;
    s.timedOut = false;
    if (fate) { // nobody asks otherwise
        s.fate = reuse ? std::move(reuse) : std::make_shared<QueuedWrite>();
        s.fate->length = length;
        s.fate->timeout = timeout;
        s.fate->went = 0;
        s.fate->result = UsbError::Success;
        s.fate->ended.store(false, std::memory_order_relaxed);
    }
    const bool head = queue_.empty();
    if (head)
        headSince_ = Clock::now();
    queue_.splice(queue_.end(), spare_, it);
    ++inFlight_;
    queued_ += length;
    const UsbError e = session_.submit(s.request, [this, slot = &s](UsbError r) { completed(slot, r); });
    if (e != UsbError::Success) {
        --inFlight_;
        queued_ -= length;
        s.fate.reset();
        timeoutsQueued_ -= timeout;
        spare_.splice(spare_.end(), queue_, it);
        return e;
    }
    if (!watcher_.joinable())
        watcher_ = std::thread([this] { watch(); });
    else if (head)
        newHeadLocked();
    queued = length;
    if (fate)
        *fate = s.fate;
    return UsbError::Success;
}

void DownloadQueue::watch()
{
    std::unique_lock lock(mutex_);
    const auto timed = [&] { return !queue_.empty() && queue_.front().epoch == epoch_; };
    while (!stopping_) {
        if (!timed()) {
            // Nothing of the queue in flight, or what is has been cancelled already.
            watchUntil_ = Clock::time_point::max();
            watchChanged_.wait(lock, [&] { return stopping_ || timed(); });
            continue;
        }
        // The head's clock starts when it becomes the head. This thread sleeps until the deadline
        // it saw last; a new head wakes it only when its own deadline comes earlier (see
        // newHeadLocked), and one that comes later is seen when this one has passed.
        const auto deadline = headSince_ + queue_.front().timeout;
        if (Clock::now() < deadline) {
            watchUntil_ = deadline;
            watchChanged_.wait_until(lock, deadline);
            continue;
        }
        // The device has not taken the head's bytes within its time-out, counted from when it
        // could: a direct write would have ended here. The head's completion decides whether it
        // failed (bytes left behind) or went after all; what was queued behind it is cancelled,
        // so that nothing reaches the device behind a hole.
        queue_.front().timedOut = true;
        deadlineEpoch_ = epoch_;
        ++epoch_;
        session_.abort(address_);
        changed_.notify_all();
    }
}

void DownloadQueue::newHeadLocked()
{
    // Heads that follow one another at one time-out have ever later deadlines: a burst of
    // completions does not wake the watch thread at all.
    if (headSince_ + queue_.front().timeout < watchUntil_)
        watchChanged_.notify_one();
}

void DownloadQueue::completed(Slot* slot, UsbError result)
{
    if (CompletionBurst::gather(this, slot, result))
        return;
    void* const slots[] = {slot};
    completedBurst(slots, &result, 1);
}

void DownloadQueue::completedBurst(void* const* slots, const UsbError* results, std::size_t count)
{
    std::lock_guard lock(mutex_);
    bool wake = false;
    for (std::size_t i = 0; i < count; ++i)
        wake = endedLocked(static_cast<Slot*>(slots[i]), results[i]) || wake;
    if (wake || inFlight_ == 0 || endWaiters_ > 0)
        changed_.notify_all();
}

bool DownloadQueue::endedLocked(Slot* slot, UsbError result)
{
    --inFlight_;
    ++ended_;
    const std::size_t length = slot->request.length;
    const std::size_t sent = std::min(slot->request.transferred, length);
    queued_ -= length;
    timeoutsQueued_ -= slot->timeout;
    bool wake = roomWaiters_ > 0 && queued_ <= wakeBytes_ && inFlight_ <= kDownloadMaxQueued / 4 * 3;
    // Its completion alone decides: every byte went, a success, also when the watch thread's
    // cancel came too late to take any of them.
    UsbError fate = UsbError::Success;
    if (sent < length) {
        wake = true;
        notSent_ += length - sent;
        fate = slot->timedOut && (result == UsbError::Cancelled || result == UsbError::Success) ? UsbError::Timeout
               : result == UsbError::Success                                                   ? UsbError::Io
                                                                                               : result;
        // Its own failure, not a cancellation behind another one: what was queued after it is
        // cancelled (if the watch thread has not done so), so that the device never gets bytes
        // behind a hole; those cancellations are no failure of their own.
        if (slot->epoch == epoch_ || slot->timedOut) {
            if (slot->epoch == epoch_) {
                ++epoch_;
                if (inFlight_ > 0)
                    session_.abort(address_);
            }
            if (!slot->fate && failure_ == UsbError::Success)
                failure_ = fate; // a plain write's: the next plain write reports it
        } else if (!slot->fate && slot->epoch == deadlineEpoch_ && failure_ == UsbError::Success) {
            // A plain write behind a head that ran out of time: its caller has nothing else to
            // learn it from, even when the head itself went after all.
            failure_ = UsbError::Timeout;
        }
    }
    if (WriteTicket ticket = std::move(slot->fate)) {
        ticket->went = sent;
        ticket->result = fate;
        ticket->ended.store(true, std::memory_order_release);
    }
    const bool wasHead = &queue_.front() == slot;
    spare_.splice(spare_.end(), queue_, slot->self);
    if (wasHead && !queue_.empty()) {
        headSince_ = Clock::now(); // the next one's bytes can go now
        if (queue_.front().epoch == epoch_)
            newHeadLocked();
    }
    return wake;
}

bool DownloadQueue::waitEnded(const QueuedWrite& write, std::chrono::milliseconds stall)
{
    std::unique_lock lock(mutex_);
    ++endWaiters_;
    const auto ended = [&] { return write.ended.load(std::memory_order_acquire); };
    for (std::uint64_t seen = ended_; !ended(); seen = ended_)
        if (!changed_.wait_for(lock, stall, ended) && ended_ == seen)
            break;
    --endWaiters_;
    return ended();
}

UsbError DownloadQueue::settle(const CallTicket& ticket, const QueuedWrite* after, bool plain)
{
    std::unique_lock lock(mutex_);
    const auto cut = [&] { return after && after->cutShort(); };
    changed_.wait(lock, [&] { return inFlight_ == 0 || ticket.stale() || cut(); });
    if (inFlight_ > 0 || cut())
        return UsbError::Cancelled;
    return plain ? std::exchange(failure_, UsbError::Success) : UsbError::Success;
}

void DownloadQueue::dropFailure()
{
    std::lock_guard lock(mutex_);
    failure_ = UsbError::Success;
}

void DownloadQueue::cancelLocked(std::unique_lock<std::mutex>& lock)
{
    ++epoch_;
    ++suspended_;
    changed_.notify_all();
    // Every transfer in flight was submitted before this cancellation (writes wait now), and each
    // one's end comes, the latest at its own time-out; what they did not send is counted once,
    // by their completions.
    cancelAndWait(lock, changed_, [&] { session_.abort(address_); }, [&] { return inFlight_ == 0; });
    --suspended_;
    changed_.notify_all();
}

void DownloadQueue::suspend()
{
    std::unique_lock lock(mutex_);
    cancelLocked(lock);
    failure_ = UsbError::Success;
    ++suspended_;
}

void DownloadQueue::resume()
{
    std::lock_guard lock(mutex_);
    --suspended_;
    changed_.notify_all();
}

void DownloadQueue::abort()
{
    std::unique_lock lock(mutex_);
    cancelLocked(lock);
}

DownloadQueue::Counts DownloadQueue::counts() const
{
    std::lock_guard lock(mutex_);
    return {queued_, inFlight_, notSent_};
}

} // namespace valkyn::usb
