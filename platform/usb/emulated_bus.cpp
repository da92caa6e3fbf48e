#include "platform/usb/emulated_bus.h"

#include "platform/usb/buffered_transfers.h"
#include "platform/usb/cancel_wait.h"
#include "platform/usb/config_walk.h"
#include "platform/usb/usb_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>

namespace valkyn::usb {

namespace {
using Clock = std::chrono::steady_clock;

std::uint8_t busOf(const std::string& sysName)
{
    int bus = 0;
    for (char c : sysName) {
        if (c < '0' || c > '9')
            break;
        bus = bus * 10 + (c - '0');
    }
    return static_cast<std::uint8_t>(bus);
}

std::string parentOf(const std::string& sysName)
{
    const auto dot = sysName.rfind('.');
    if (dot != std::string::npos)
        return sysName.substr(0, dot);
    return "usb" + std::to_string(busOf(sysName));
}

std::uint8_t portOf(const std::string& sysName)
{
    const auto sep = sysName.find_last_of(".-");
    if (sep == std::string::npos)
        return 0;
    return static_cast<std::uint8_t>(std::atoi(sysName.c_str() + sep + 1));
}
} // namespace

enum class EpMode { Queue, Source, Sink, LoopbackOut, Blocked, Stream };

namespace {
// A run of consecutive words of a streaming source's sequence waiting in its FIFO.
struct WordRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The bytes a link of `bytesPerSecond` carries in `d` (none in a time that is not positive),
// counted in whole nanoseconds so that a time-out of an even figure carries an even count.
std::uint64_t bytesIn(Clock::duration d, std::uint64_t bytesPerSecond)
{
    if (d <= Clock::duration::zero())
        return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return static_cast<std::uint64_t>(whole.count()) * bytesPerSecond +
           static_cast<std::uint64_t>(rest.count()) * bytesPerSecond / 1'000'000'000u;
}

// Whether the host learns of a transfer's end only a turnaround after its data: not when the
// host itself ended it (its time-out, an abort) or the device went.
bool endsAfterTurnaround(UsbError e)
{
    return e != UsbError::Timeout && e != UsbError::Cancelled && e != UsbError::NoDevice;
}
} // namespace

// The FIFO and the clock of a streaming source. Counts are in 32-bit words.
struct StreamState {
    double wordsPerSecond = 0;
    std::uint64_t capacity = 0; // words
    Clock::time_point clock{};  // production is accounted up to here
    Clock::time_point freed{};  // when the last transfer's end was taken (real time)
    double fraction = 0;        // of a word made before `clock`
    std::deque<WordRun> fifo;
    std::uint64_t held = 0; // words in the FIFO
    std::uint64_t next = 0; // sequence number of the next word made
    std::uint64_t droppedWords = 0;
    std::uint64_t droppedForLagWords = 0; // see EmulatedDevice::streamLag
    Clock::duration maxLag{};

    void restart(Clock::time_point now)
    {
        clock = freed = now;
        fraction = 0;
        fifo.clear();
        held = 0;
    }
    // Words made from `clock` up to `until`.
    std::uint64_t produce(Clock::time_point until)
    {
        if (until <= clock)
            return 0;
        const double made = wordsPerSecond * std::chrono::duration<double>(until - clock).count() + fraction;
        clock = until;
        if (made < 1.0) { // also below 0: words taken ahead (see streamLocked) are owed
            fraction = made;
            return 0;
        }
        const auto whole = static_cast<std::uint64_t>(made);
        fraction = made - static_cast<double>(whole);
        return whole;
    }
    // Puts `words` new words into the FIFO while it holds fewer than `room`; the rest is lost.
    void put(std::uint64_t words, std::uint64_t room)
    {
        const std::uint64_t keep = held >= room ? 0 : std::min(words, room - held);
        if (keep) {
            if (!fifo.empty() && fifo.back().first + fifo.back().count == next)
                fifo.back().count += keep;
            else
                fifo.push_back({next, keep});
            held += keep;
        }
        droppedWords += words - keep;
        next += words;
    }
    void take(std::uint8_t* out, std::uint64_t words)
    {
        held -= words;
        while (words) {
            WordRun& r = fifo.front();
            const std::uint64_t n = std::min(words, r.count);
            for (std::uint64_t i = 0; i < n; ++i) {
                const auto w = static_cast<std::uint32_t>(r.first + i);
                std::memcpy(out, &w, 4);
                out += 4;
            }
            r.first += n;
            r.count -= n;
            words -= n;
            if (r.count == 0)
                fifo.pop_front();
        }
    }
    // Drops the newest words beyond the FIFO's size (made while a transfer could not take them).
    void trim()
    {
        while (held > capacity) {
            WordRun& r = fifo.back();
            const std::uint64_t n = std::min(held - capacity, r.count);
            r.count -= n;
            held -= n;
            droppedWords += n;
            if (r.count == 0)
                fifo.pop_back();
        }
    }
};

struct EmulatedDevice::Submission {
    TransferRequest* request = nullptr;
    std::function<void(UsbError)> done;
    SubmitOwner* owner = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t ticket = 0;
    Clock::time_point since{};
    SubmitQueue* queue = nullptr; // its endpoint's, which keeps the record
    // Once its data phase has ended: the result, and when the host learns of it.
    UsbError result = UsbError::Success;
    Clock::time_point due{};
    // In the endpoint's queue (next only) or among the deliveries.
    Submission* prev = nullptr;
    Submission* next = nullptr;
};

struct EmulatedDevice::Endpoint {
    std::uint8_t address = 0;
    TransferType type = TransferType::Bulk;
    std::uint16_t maxPacket = 0;
    EpMode mode = EpMode::Queue;
    std::uint8_t peer = 0;
    std::size_t capacity = 0;
    std::deque<std::vector<std::uint8_t>> packets;
    std::size_t queuedBytes = 0;
    std::function<std::vector<std::uint8_t>(std::size_t)> generator;
    std::deque<std::uint8_t> kept;
    std::size_t keepLast = 0;
    std::uint64_t total = 0;
    bool stalled = false;
    std::atomic<std::uint64_t> aborts = 0; // changed under mutex_; a submission reads it without
    StreamState stream;
    bool holding = false;     // submitted transfers wait for a release
    std::size_t releases = 0; // of them, let go
    bool holdCancelled = false;      // a cancelled direct transfer waits before it returns
    std::size_t directWaiting = 0;   // direct transfers in their data phase
};

EmulatedDevice::EmulatedDevice(EmulatedDeviceSpec spec) : spec_(std::move(spec))
{
    const auto walked = walkConfig(spec_.configDescriptor);
    for (const auto& i : walked.interfaces) {
        for (const auto& e : i.endpoints) {
            auto ep = std::make_unique<Endpoint>();
            ep->address = e[2];
            ep->type = static_cast<TransferType>(e[3] & 3);
            ep->maxPacket = static_cast<std::uint16_t>((e[4] | (e[5] << 8)) & 0x7FF);
            ep->mode = (ep->address & 0x80) ? EpMode::Queue : EpMode::Sink;
            ep->keepLast = 64u << 10;
            submitted_.try_emplace(ep->address);
            endpoints_.emplace(ep->address, std::move(ep));
        }
    }
    if (!walked.interfaces.empty() || spec_.configDescriptor.size() >= 6)
        configuration_ = spec_.configDescriptor.size() >= 6 ? spec_.configDescriptor[5] : 1;
}

EmulatedDevice::~EmulatedDevice()
{
    std::vector<Submission*> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        generation_ = 0;
        for (auto& [a, q] : submitted_) {
            for (Submission* sub = q.head; sub; sub = sub->next)
                left.push_back(sub);
            q.head = q.tail = nullptr;
            std::lock_guard inbox(q.inboxMutex);
            for (Submission* sub = q.inHead; sub; sub = sub->next)
                left.push_back(sub);
            q.inHead = q.inTail = nullptr;
            ++q.wakeups;
            q.inboxChanged.notify_all();
        }
        changed_.notify_all();
        deliveryChanged_.notify_all();
    }
    for (auto& [a, q] : submitted_)
        if (q.pump.joinable())
            q.pump.join();
    if (deliverer_.joinable())
        deliverer_.join();
    for (Submission* sub : left) {
        sub->done(UsbError::NoDevice);
        if (sub->owner)
            sub->owner->submittedEnded();
    }
}

EmulatedDevice::Endpoint* EmulatedDevice::endpointLocked(std::uint8_t address)
{
    auto it = endpoints_.find(address);
    return it == endpoints_.end() ? nullptr : it->second.get();
}

const EmulatedDevice::Endpoint* EmulatedDevice::endpointLocked(std::uint8_t address) const
{
    auto it = endpoints_.find(address);
    return it == endpoints_.end() ? nullptr : it->second.get();
}

void EmulatedDevice::loopback(std::uint8_t outAddress, std::uint8_t inAddress, std::size_t capacity)
{
    std::lock_guard lock(mutex_);
    auto* out = endpointLocked(outAddress);
    auto* in = endpointLocked(inAddress);
    if (!out || !in)
        return;
    out->mode = EpMode::LoopbackOut;
    out->peer = inAddress;
    in->mode = EpMode::Queue;
    in->capacity = std::max<std::size_t>(capacity, in->maxPacket);
    changed_.notify_all();
}

void EmulatedDevice::source(std::uint8_t inAddress, std::function<std::vector<std::uint8_t>(std::size_t)> generator)
{
    std::lock_guard lock(mutex_);
    if (auto* in = endpointLocked(inAddress)) {
        in->mode = EpMode::Source;
        in->generator = std::move(generator);
    }
    changed_.notify_all();
}

void EmulatedDevice::sink(std::uint8_t outAddress, std::size_t keepLast)
{
    std::lock_guard lock(mutex_);
    if (auto* out = endpointLocked(outAddress)) {
        out->mode = EpMode::Sink;
        out->keepLast = keepLast;
    }
    changed_.notify_all();
}

void EmulatedDevice::queueIn(std::uint8_t inAddress, std::vector<std::vector<std::uint8_t>> packets)
{
    std::lock_guard lock(mutex_);
    if (auto* in = endpointLocked(inAddress)) {
        if (in->mode != EpMode::Queue)
            in->mode = EpMode::Queue;
        for (auto& p : packets) {
            in->queuedBytes += p.size();
            in->packets.push_back(std::move(p));
        }
    }
    changed_.notify_all();
}

void EmulatedDevice::blockOut(std::uint8_t outAddress)
{
    std::lock_guard lock(mutex_);
    if (auto* out = endpointLocked(outAddress))
        out->mode = EpMode::Blocked;
    changed_.notify_all();
}

void EmulatedDevice::stall(std::uint8_t address, bool on)
{
    std::lock_guard lock(mutex_);
    if (auto* ep = endpointLocked(address))
        ep->stalled = on;
    changed_.notify_all();
}

bool EmulatedDevice::stalled(std::uint8_t address) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(address);
    return ep && ep->stalled;
}

void EmulatedDevice::setControlHandler(ControlHandler handler)
{
    std::lock_guard lock(mutex_);
    controlHandler_ = std::move(handler);
}

void EmulatedDevice::setBusyElsewhere(bool busy)
{
    std::lock_guard lock(mutex_);
    busyElsewhere_ = busy;
}

bool EmulatedDevice::busyElsewhere() const
{
    std::lock_guard lock(mutex_);
    return busyElsewhere_;
}

void EmulatedDevice::setBandwidthCap(std::uint64_t bytesPerSecond)
{
    std::lock_guard lock(mutex_);
    bandwidth_ = bytesPerSecond;
    paceUntil_ = linkFreed_ = {};
}

void EmulatedDevice::setTurnaround(std::chrono::microseconds turnaround)
{
    std::lock_guard lock(mutex_);
    turnaround_ = std::max(turnaround, std::chrono::microseconds(0));
    linkTiming_ = true;
    paceUntil_ = linkFreed_ = {};
}

void EmulatedDevice::stream(std::uint8_t inAddress, std::uint64_t bytesPerSecond, std::size_t fifoBytes)
{
    std::lock_guard lock(mutex_);
    auto* in = endpointLocked(inAddress);
    if (!in || !(inAddress & 0x80))
        return;
    in->mode = EpMode::Stream;
    in->stream = StreamState{};
    in->stream.wordsPerSecond = static_cast<double>(bytesPerSecond) / 4.0;
    in->stream.capacity = std::max<std::size_t>(fifoBytes / 4, std::max<std::size_t>(in->maxPacket / 4, 1));
    in->stream.restart(Clock::now());
    changed_.notify_all();
}

std::uint64_t EmulatedDevice::streamDropped(std::uint8_t inAddress) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(inAddress);
    return ep ? ep->stream.droppedWords * 4 : 0;
}

EmulatedDevice::StreamLag EmulatedDevice::streamLag(std::uint8_t inAddress) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(inAddress);
    if (!ep)
        return {};
    return {ep->stream.droppedForLagWords * 4,
            std::chrono::duration_cast<std::chrono::microseconds>(ep->stream.maxLag)};
}

std::uint64_t EmulatedDevice::streamProduced(std::uint8_t inAddress) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(inAddress);
    return ep ? ep->stream.next * 4 : 0;
}

std::vector<std::uint8_t> EmulatedDevice::sunk(std::uint8_t outAddress) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(outAddress);
    return ep ? std::vector<std::uint8_t>(ep->kept.begin(), ep->kept.end()) : std::vector<std::uint8_t>{};
}

std::uint64_t EmulatedDevice::sunkTotal(std::uint8_t outAddress) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(outAddress);
    return ep ? ep->total : 0;
}

std::size_t EmulatedDevice::pendingIn(std::uint8_t inAddress) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(inAddress);
    return ep ? ep->queuedBytes : 0;
}

void EmulatedDevice::holdSubmitted(std::uint8_t address)
{
    std::lock_guard lock(mutex_);
    if (auto* ep = endpointLocked(address)) {
        ep->holding = true;
        ep->releases = 0;
    }
}

void EmulatedDevice::releaseSubmitted(std::uint8_t address, std::size_t count)
{
    std::lock_guard lock(mutex_);
    if (auto* ep = endpointLocked(address)) {
        if (count == SIZE_MAX)
            ep->holding = false;
        else
            ep->releases += count;
    }
    wakePumpsLocked();
    changed_.notify_all();
}

std::size_t EmulatedDevice::heldSubmitted(std::uint8_t address) const
{
    std::lock_guard lock(mutex_);
    auto it = submitted_.find(address);
    std::size_t n = 0;
    if (it != submitted_.end()) {
        for (const Submission* sub = it->second.head; sub; sub = sub->next)
            ++n;
        std::lock_guard inbox(it->second.inboxMutex);
        for (const Submission* sub = it->second.inHead; sub; sub = sub->next)
            ++n;
    }
    return n;
}

int EmulatedDevice::resetCount() const
{
    std::lock_guard lock(mutex_);
    return resets_;
}

std::uint64_t EmulatedDevice::plugGeneration() const
{
    std::lock_guard lock(mutex_);
    return generation_;
}

void EmulatedDevice::setPlugged(std::uint64_t generation, std::uint8_t address)
{
    std::lock_guard lock(mutex_);
    generation_ = generation;
    if (address)
        address_ = address;
    if (generation == 0) {
        // What the device held is lost with it.
        for (auto& [a, ep] : endpoints_) {
            ep->packets.clear();
            ep->queuedBytes = 0;
            ep->stalled = false;
            ep->stream.restart(Clock::now());
        }
        claims_.clear();
    }
    wakePumpsLocked();
    changed_.notify_all();
}

void EmulatedDevice::claim(std::uint8_t interfaceNumber, int delta)
{
    std::lock_guard lock(mutex_);
    auto& c = claims_[interfaceNumber];
    c = std::max(0, c + delta);
}

void EmulatedDevice::setKernelDriver(std::uint8_t interfaceNumber, std::string driver)
{
    std::lock_guard lock(mutex_);
    if (driver.empty())
        spec_.kernelDrivers.erase(interfaceNumber);
    else
        spec_.kernelDrivers[interfaceNumber] = std::move(driver);
}

std::string EmulatedDevice::kernelDriver(std::uint8_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto it = spec_.kernelDrivers.find(interfaceNumber);
    if (it != spec_.kernelDrivers.end())
        return it->second;
    auto c = claims_.find(interfaceNumber);
    return c != claims_.end() && c->second > 0 ? "usbfs" : "";
}

std::uint16_t EmulatedDevice::maxPacket(std::uint8_t address) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(address);
    return ep ? ep->maxPacket : 0;
}

UsbDeviceInfo EmulatedDevice::info() const
{
    UsbDeviceInfo d;
    d.sysName = spec_.sysName;
    d.parentSysName = parentOf(spec_.sysName);
    d.busNumber = busOf(spec_.sysName);
    d.portNumber = portOf(spec_.sysName);
    d.speed = spec_.speed;
    d.deviceDescriptor = spec_.deviceDescriptor;
    d.configDescriptors = {spec_.configDescriptor};
    auto text = [&](std::size_t at) -> std::string {
        if (spec_.deviceDescriptor.size() <= at || spec_.languages.empty())
            return {};
        auto it = spec_.strings.find(spec_.deviceDescriptor[at]);
        return it == spec_.strings.end() ? std::string{} : utf16ToUtf8(it->second);
    };
    d.manufacturer = text(14);
    d.product = text(15);
    d.serial = text(16);
    const auto walked = walkConfig(spec_.configDescriptor);
    for (const auto* i : walked.primaryInterfaces()) {
        UsbInterfaceInfo ii;
        ii.number = i->number;
        ii.interfaceClass = i->interfaceClass;
        ii.interfaceSubClass = i->interfaceSubClass;
        ii.interfaceProtocol = i->interfaceProtocol;
        ii.sysName = spec_.sysName + ":" + std::to_string(walked.configurationValue) + "." + std::to_string(i->number);
        ii.driver = kernelDriver(i->number);
        if (auto it = spec_.strings.find(i->iInterface); i->iInterface && it != spec_.strings.end())
            ii.text = utf16ToUtf8(it->second);
        d.interfaces.push_back(std::move(ii));
    }
    std::lock_guard lock(mutex_);
    d.activeConfiguration = generation_ ? configuration_ : 0;
    d.deviceAddress = address_;
    return d;
}

EmulatedDevice::TimePoint EmulatedDevice::linkStartLocked(TimePoint since, TimePoint now) const
{
    if (linkTiming_) {
        // A link: the data go once the link is free and the transfer is pending; a link that
        // stood idle does not make the time up. The schedule runs behind the clock when a waiting
        // side wakes late: a transfer pending before the last one was done follows at once.
        return since > linkFreed_ ? std::max(paceUntil_, since) : paceUntil_;
    }
    // The schedule keeps the time that late wake-ups lost (up to a bound, so an endpoint that was
    // idle does not burst): the next transfers then go without waiting until it is made up, and
    // the cap is what the endpoint delivers, not a rate minus every oversleep.
    constexpr auto kMaxDebt = std::chrono::milliseconds(20);
    return std::max(paceUntil_, now - kMaxDebt);
}

std::size_t EmulatedDevice::linkCarriesLocked(TimePoint since, TimePoint deadline, std::size_t bytes,
                                              std::size_t packet) const
{
    if (bandwidth_ == 0 || bytes == 0)
        return bytes;
    // From when the transfer was pending at the earliest: time that the schedule owes from before
    // carries none of its bytes.
    const std::uint64_t carried = bytesIn(deadline - std::max(linkStartLocked(since, Clock::now()), since), bandwidth_);
    if (carried >= bytes)
        return bytes;
    packet = std::max<std::size_t>(packet, 1);
    return static_cast<std::size_t>(carried / packet * packet);
}

void EmulatedDevice::paceLocked(std::unique_lock<std::mutex>& lock, const TransferRequest& request, std::size_t bytes,
                                bool cut, TimePoint deadline, const Endpoint* ep, std::uint64_t ticket, TimePoint since,
                                TimePoint& linkEnd)
{
    linkEnd = TimePoint{}; // unpaced: the data ended now
    if (bandwidth_ == 0 || (bytes == 0 && !cut))
        return;
    const auto now = Clock::now();
    paceUntil_ = linkStartLocked(since, now) + seconds(static_cast<double>(bytes) / static_cast<double>(bandwidth_));
    // A cut transfer had the link until its time-out (the packet on its way then did not go), and
    // the host learns of its end then.
    if (cut)
        paceUntil_ = std::max(paceUntil_, deadline);
    linkEnd = cut ? deadline : paceUntil_;
    // The bytes have moved; the wait only spreads them over time, and never outlasts the
    // transfer's time-out, an abort or an unplug.
    const auto until = std::min(paceUntil_, deadline);
    const std::uint64_t gen = generation_;
    if (changed_.wait_until(lock, until, [&] {
            return generation_ != gen || (ep && ep->aborts != ticket) || request.callEnded();
        })) {
        // Cancelled (or gone) on the way: the link is free now, and the completion is not held
        // back until the rest would have gone.
        paceUntil_ = std::min(paceUntil_, Clock::now());
        linkEnd = TimePoint{};
    }
    linkFreed_ = std::max(Clock::now(), since);
}

UsbError EmulatedDevice::transfer(std::uint64_t generation, TransferRequest& request)
{
    std::unique_lock lock(mutex_);
    request.transferred = 0;
    if (generation == 0 || generation_ != generation)
        return UsbError::NoDevice;
    Endpoint* ep = endpointLocked(request.endpointAddress);
    if (!ep)
        return UsbError::NotFound;
    TimePoint linkEnd;
    ++ep->directWaiting;
    const UsbError e = transferLocked(lock, generation, request, ep, ep->aborts, Clock::now(), linkEnd);
    --ep->directWaiting;
    if (turnaround_.count() > 0 && endsAfterTurnaround(e)) {
        // The host learns of the end only after the turnaround; the link idles meanwhile.
        const std::uint64_t gen = generation_;
        changed_.wait_until(lock, std::max(linkEnd, Clock::now()) + turnaround_, [&] { return generation_ != gen; });
    }
    if (e == UsbError::Cancelled)
        changed_.wait(lock, [&] { return !ep->holdCancelled || generation_ != generation; });
    return e;
}

UsbError EmulatedDevice::submit(std::uint64_t generation, TransferRequest& request, std::function<void(UsbError)> done,
                                SubmitOwner* owner)
{
    // Without the device's lock (the endpoints and their queues are fixed when the device is
    // made): a submission only joins its endpoint's inbox, which the endpoint's thread empties
    // into its queue. An abort, a reset or an unplug that comes after the ticket and the
    // generation were read here ends the submission as one already queued.
    request.transferred = 0;
    if (generation == 0 || generation_ != generation || stopping_)
        return UsbError::NoDevice;
    const std::uint8_t address = request.endpointAddress;
    const auto qit = submitted_.find(address);
    Endpoint* ep = endpointLocked(address);
    if (!ep || qit == submitted_.end())
        return UsbError::NotFound;
    SubmitQueue& queue = qit->second;
    std::lock_guard inbox(queue.inboxMutex);
    if (stopping_)
        return UsbError::NoDevice;
    Submission* sub = nullptr;
    if (queue.spares.empty()) {
        queue.records.push_back(std::make_unique<Submission>());
        // Room for every record, so that giving one back never allocates.
        queue.spares.reserve(queue.records.size());
        sub = queue.records.back().get();
    } else {
        sub = queue.spares.back();
        queue.spares.pop_back();
    }
    sub->request = &request;
    sub->done = std::move(done);
    sub->owner = owner;
    sub->generation = generation;
    sub->ticket = ep->aborts;
    sub->since = Clock::now();
    sub->queue = &queue;
    sub->next = nullptr;
    (queue.inTail ? queue.inTail->next : queue.inHead) = sub;
    queue.inTail = sub;
    ++queue.wakeups;
    if (!queue.pump.joinable())
        queue.pump = std::thread([this, address] { pump(address); });
    queue.inboxChanged.notify_one();
    return UsbError::Success;
}

std::uint64_t EmulatedDevice::takeInboxLocked(SubmitQueue& queue)
{
    std::lock_guard inbox(queue.inboxMutex);
    if (queue.inHead) {
        (queue.tail ? queue.tail->next : queue.head) = queue.inHead;
        queue.tail = queue.inTail;
        queue.inHead = queue.inTail = nullptr;
    }
    return queue.wakeups;
}

// Among the deliveries by time, behind those of the same time (searched from the latest: the
// endpoints' completions come nearly in order).
void EmulatedDevice::scheduleLocked(Submission* sub)
{
    Submission* before = deliveriesTail_;
    while (before && before->due > sub->due)
        before = before->prev;
    sub->prev = before;
    sub->next = before ? before->next : deliveriesHead_;
    (sub->next ? sub->next->prev : deliveriesTail_) = sub;
    (before ? before->next : deliveriesHead_) = sub;
    if (!deliverer_.joinable())
        deliverer_ = std::thread([this] { deliver(); });
    deliveryChanged_.notify_all();
}

// Held submissions wait on their endpoint's thread; a release, an abort, a reset or an unplug lets
// them go on, so those threads must look again.
void EmulatedDevice::wakePumpsLocked()
{
    for (auto& [a, q] : submitted_) {
        std::lock_guard inbox(q.inboxMutex);
        ++q.wakeups;
        q.inboxChanged.notify_all();
    }
}

bool EmulatedDevice::immediateLocked(const Submission& sub, const Endpoint* ep) const
{
    if (bandwidth_ != 0 || turnaround_.count() > 0 || ep->holding)
        return false;
    if (sub.generation != generation_ || ep->aborts != sub.ticket || ep->stalled)
        return true; // it ends at once
    const std::size_t length = sub.request->length;
    if (ep->address & 0x80)
        return ep->mode == EpMode::Source || (ep->mode == EpMode::Queue && ep->queuedBytes >= length && length > 0);
    switch (ep->mode) {
    case EpMode::Sink:
    case EpMode::Queue:
    case EpMode::Source: return true;
    case EpMode::LoopbackOut: {
        const Endpoint* peer = endpointLocked(ep->peer);
        return !peer || peer->queuedBytes + length <= peer->capacity;
    }
    default: return false;
    }
}

void EmulatedDevice::pump(std::uint8_t address)
{
    std::unique_lock lock(mutex_);
    SubmitQueue& queue = submitted_[address];
    // Completions that are due and have none before them, run together once no more transfer of
    // the endpoint goes through without waiting: a burst then costs one pass without the lock
    // and wakes the host side once, not per transfer. Nothing waits while some are batched.
    std::array<Submission*, kCompletionBatch> batch{};
    std::size_t batched = 0;
    auto flush = [&] {
        completeLocked(lock, batch.data(), batched);
        batched = 0;
    };
    while (true) {
        Endpoint* ep = endpointLocked(address);
        // A held transfer waits unless it was let go, or an abort or unplug ended it.
        const auto held = [&](const Submission& s) {
            return ep->holding && ep->releases == 0 && ep->aborts == s.ticket && s.generation == generation_;
        };
        // The inbox is looked at once the queue is empty (or before a wait), not per transfer.
        std::optional<std::uint64_t> seen;
        if (!queue.head)
            seen = takeInboxLocked(queue);
        if (batched > 0 && (stopping_ || !queue.head || held(*queue.head) || !immediateLocked(*queue.head, ep))) {
            flush();
            continue; // the lock was let go: look again
        }
        if (stopping_)
            return;
        if (!queue.head || held(*queue.head)) {
            // Whatever changes after this look (a submission, or a release, an abort, a reset or
            // an unplug: wakePumpsLocked) counts a wake-up after `seen`.
            if (!seen)
                seen = takeInboxLocked(queue);
            lock.unlock();
            {
                std::unique_lock inbox(queue.inboxMutex);
                queue.inboxChanged.wait(inbox, [&] { return queue.inHead || queue.wakeups != *seen; });
            }
            lock.lock();
            continue;
        }
        Submission* sub = queue.head;
        queue.head = sub->next;
        if (!queue.head)
            queue.tail = nullptr;
        sub->next = nullptr;
        if (ep->holding && ep->releases > 0 && ep->aborts == sub->ticket)
            --ep->releases;
        TimePoint linkEnd{}; // set by the data phase; a transfer that had none ends now
        UsbError e = UsbError::Cancelled;
        if (sub->generation != generation_)
            e = UsbError::NoDevice;
        else if (ep->aborts == sub->ticket)
            e = transferLocked(lock, sub->generation, *sub->request, ep, sub->ticket, sub->since, linkEnd);
        // Completions reach the host a turnaround after their data, in the order of the queue.
        const auto now = Clock::now();
        auto due = std::max(linkEnd, now);
        if (endsAfterTurnaround(e))
            due += turnaround_;
        due = std::max(due, queue.lastDue);
        queue.lastDue = due;
        sub->result = e;
        sub->due = due;
        // A completion that is due and has none before it is delivered from here, which spares a
        // thread switch per transfer; the endpoint's order holds, as this thread alone makes its
        // completions.
        if (!deliveriesHead_ && !delivering_ && due <= now) {
            batch[batched++] = sub;
            if (batched == batch.size())
                flush();
        } else {
            if (batched > 0)
                flush();
            scheduleLocked(sub);
        }
    }
}

// Runs the completions without the lock, in their order; their records are spare again before,
// since `done` may submit at once.
void EmulatedDevice::completeLocked(std::unique_lock<std::mutex>& lock, Submission* const* subs, std::size_t count)
{
    std::array<std::function<void(UsbError)>, kCompletionBatch> done;
    std::array<UsbError, kCompletionBatch> result{};
    std::array<SubmitOwner*, kCompletionBatch> owner{};
    std::unique_lock<std::mutex> inbox; // a batch is one endpoint's: its spares take one locking
    for (std::size_t i = 0; i < count; ++i) {
        Submission* sub = subs[i];
        done[i] = std::move(sub->done);
        sub->done = nullptr;
        sub->request = nullptr;
        result[i] = sub->result;
        owner[i] = sub->owner;
        if (inbox.mutex() != &sub->queue->inboxMutex)
            inbox = std::unique_lock(sub->queue->inboxMutex);
        sub->queue->spares.push_back(sub);
    }
    if (inbox)
        inbox.unlock();
    lock.unlock();
    {
        const CompletionBurst burst; // buffered transfers take the batch's ends at once
        for (std::size_t i = 0; i < count; ++i) {
            done[i](result[i]);
            done[i] = nullptr;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        if (owner[i])
            owner[i]->submittedEnded();
    lock.lock();
}

void EmulatedDevice::deliver()
{
    std::unique_lock lock(mutex_);
    while (true) {
        Submission* first = deliveriesHead_;
        if (!first) {
            if (stopping_)
                return;
            deliveryChanged_.wait(lock);
            continue;
        }
        if (first->due > Clock::now() && !stopping_) {
            deliveryChanged_.wait_until(lock, first->due);
            continue;
        }
        deliveriesHead_ = first->next;
        (deliveriesHead_ ? deliveriesHead_->prev : deliveriesTail_) = nullptr;
        first->next = nullptr;
        delivering_ = true;
        completeLocked(lock, &first, 1);
        delivering_ = false;
    }
}

UsbError EmulatedDevice::streamLocked(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                                      TransferRequest& request, Endpoint* ep, std::uint64_t ticket, TimePoint since,
                                      TimePoint& linkEnd)
{
    StreamState& st = ep->stream;
    const std::uint64_t packetWords = std::max<std::uint64_t>(ep->maxPacket / 4, 1);
    const std::uint64_t want = request.length / 4;
    // Until the transfer became pending nothing took the FIFO's words.
    // The link's clock runs behind the real one when this thread wakes late: a transfer that was
    // pending before the previous one was done follows it at once; one that came later found the
    // link idle and starts when it came.
    const TimePoint start = since <= st.freed ? st.clock : std::max(st.clock, since);
    // Had the device's thread kept its link clock, the clock would stand where that thread was
    // done with the previous transfer: what it lagged is the least of a drop here that it caused.
    const std::uint64_t droppedBefore = st.droppedWords;
    const double lagWords = st.wordsPerSecond * std::chrono::duration<double>(st.freed - st.clock).count();
    st.put(st.produce(start), st.capacity);
    if (lagWords >= 1.0)
        st.droppedForLagWords += std::min(st.droppedWords - droppedBefore, static_cast<std::uint64_t>(lagWords));
    // The transfer ends when the link has carried its bytes and the source has made them.
    double need = bandwidth_ ? static_cast<double>(request.length) / static_cast<double>(bandwidth_) : 0.0;
    if (st.held < want)
        need = std::max(need, static_cast<double>(want - st.held) / std::max(st.wordsPerSecond, 1e-9));
    const TimePoint end = start + seconds(std::min(need, 1e6));
    const auto deadline = since + request.timeout;
    const std::uint64_t gen = generation_;
    changed_.wait_until(lock, std::min(end, deadline),
                        [&] { return generation_ != gen || ep->aborts != ticket || request.callEnded() || ep->stalled; });
    const auto now = Clock::now();
    UsbError e = UsbError::Success;
    TimePoint stop = end;
    if (generation_ != generation) {
        e = UsbError::NoDevice;
        stop = std::min(end, now);
    } else if (ep->aborts != ticket || request.callEnded()) {
        e = UsbError::Cancelled;
        stop = std::min(end, now);
    } else if (ep->stalled) {
        e = UsbError::Pipe;
        stop = std::min(end, now);
    } else if (end > deadline) {
        e = UsbError::Timeout;
        stop = deadline;
    }
    if (stop < start)
        stop = start;
    // What moved by `stop`: the FIFO's words and those made meanwhile, as far as the link carried
    // them, in whole packets unless the transfer is full.
    std::uint64_t made = st.produce(stop);
    std::uint64_t moved = want;
    if (e == UsbError::Success) {
        if (st.held + made < want) { // the clock's rounding: the words are due by `end`
            st.fraction -= static_cast<double>(want - st.held - made);
            made = want - st.held;
        }
    } else {
        moved = std::min(want, st.held + made);
        if (bandwidth_) {
            const double carried =
                std::chrono::duration<double>(stop - start).count() * static_cast<double>(bandwidth_) / 4.0;
            moved = std::min(moved, static_cast<std::uint64_t>(carried));
        }
        if (moved < want)
            moved -= moved % packetWords;
    }
    st.put(made, st.capacity + moved);
    st.take(request.buffer, moved);
    st.trim();
    st.freed = std::max(now, since);
    st.maxLag = std::max(st.maxLag, st.freed - st.clock);
    request.transferred = moved * 4;
    linkEnd = stop;
    return e;
}

UsbError EmulatedDevice::transferLocked(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                                        TransferRequest& request, Endpoint* ep, std::uint64_t ticket, TimePoint since,
                                        TimePoint& linkEnd)
{
    request.transferred = 0;
    linkEnd = TimePoint{}; // no data phase: it ended now
    const auto deadline = since + request.timeout;
    const bool in = (request.endpointAddress & 0x80) != 0;
    auto interrupted = [&]() -> UsbError {
        if (generation_ != generation)
            return UsbError::NoDevice;
        if (ep->aborts != ticket || request.callEnded())
            return UsbError::Cancelled;
        if (ep->stalled)
            return UsbError::Pipe;
        return UsbError::Success;
    };
    // The end of a paced data phase. One that the link carried whole succeeds (its bytes moved
    // before the wait; a turnaround past the deadline is the host's); one cut short because the
    // rest could not go by the deadline ends by its time-out, unless an abort or an unplug ended
    // its wait before.
    auto pacedEnd = [&](bool cut) -> UsbError {
        const UsbError e = interrupted();
        if (e == UsbError::NoDevice)
            return e;
        if (!cut)
            return UsbError::Success;
        return e == UsbError::Success ? UsbError::Timeout : e;
    };

    if (in && ep->mode == EpMode::Stream) {
        if (auto e = interrupted(); e != UsbError::Success)
            return e;
        return streamLocked(lock, generation, request, ep, ticket, since, linkEnd);
    }
    if (in) {
        const std::size_t mps = std::max<std::size_t>(ep->maxPacket, 1);
        while (true) {
            if (auto e = interrupted(); e != UsbError::Success)
                return e;
            const bool source = ep->mode == EpMode::Source && ep->generator;
            // A packet that the link cannot carry by the deadline stays at the device (a source
            // does not make it): the transfer ends there with the packets before it.
            if (const std::size_t next = source ? mps : ep->packets.empty() ? 0 : ep->packets.front().size()) {
                const std::size_t upTo = request.transferred + std::min(next, request.length - request.transferred);
                if (linkCarriesLocked(since, deadline, upTo, mps) < upTo) {
                    paceLocked(lock, request, request.transferred, true, deadline, ep, ticket, since, linkEnd);
                    return pacedEnd(true);
                }
            }
            if (source) {
                auto p = ep->generator(mps);
                if (p.size() > mps)
                    p.resize(mps);
                ep->queuedBytes += p.size();
                ep->packets.push_back(std::move(p));
            }
            if (!ep->packets.empty()) {
                auto& p = ep->packets.front();
                const std::size_t room = request.length - request.transferred;
                const std::size_t n = std::min(room, p.size());
                if (n)
                    std::memcpy(request.buffer + request.transferred, p.data(), n);
                request.transferred += n;
                const bool overflow = p.size() > room;
                const bool shortPacket = p.size() < mps;
                ep->queuedBytes -= p.size();
                ep->packets.pop_front();
                changed_.notify_all();
                if (overflow) {
                    paceLocked(lock, request, request.transferred, false, deadline, ep, ticket, since, linkEnd);
                    return UsbError::Overflow;
                }
                if (shortPacket || request.transferred == request.length) {
                    paceLocked(lock, request, request.transferred, false, deadline, ep, ticket, since, linkEnd);
                    return pacedEnd(false);
                }
                continue;
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto e = interrupted(); e != UsbError::Success)
                    return e;
                if (ep->packets.empty() && !(ep->mode == EpMode::Source && ep->generator))
                    return UsbError::Timeout;
            }
        }
    }

    // OUT
    switch (ep->mode) {
    case EpMode::Sink:
    case EpMode::Queue:
    case EpMode::Stream:
    case EpMode::Source: {
        if (auto e = interrupted(); e != UsbError::Success)
            return e;
        // The sink takes what the link carries by the deadline.
        const std::size_t goes = linkCarriesLocked(since, deadline, request.length, ep->maxPacket);
        ep->total += goes;
        if (ep->keepLast) {
            for (std::size_t i = goes > ep->keepLast ? goes - ep->keepLast : 0; i < goes; ++i)
                ep->kept.push_back(request.buffer[i]);
            while (ep->kept.size() > ep->keepLast)
                ep->kept.pop_front();
        }
        request.transferred = goes;
        const bool cut = goes < request.length;
        paceLocked(lock, request, goes, cut, deadline, ep, ticket, since, linkEnd);
        return pacedEnd(cut);
    }
    case EpMode::Blocked:
        while (true) {
            if (auto e = interrupted(); e != UsbError::Success)
                return e;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto e = interrupted(); e != UsbError::Success)
                    return e;
                return UsbError::Timeout;
            }
        }
    case EpMode::LoopbackOut: {
        Endpoint* peer = endpointLocked(ep->peer);
        if (!peer)
            return UsbError::Io;
        const std::size_t mps = std::max<std::size_t>(peer->maxPacket, 1);
        // What the link carries by the deadline goes back; the rest never reaches the device.
        const std::size_t goes = linkCarriesLocked(since, deadline, request.length, ep->maxPacket);
        bool zeroLength = request.length == 0;
        while (request.transferred < goes || zeroLength) {
            if (auto e = interrupted(); e != UsbError::Success)
                return e;
            const std::size_t chunk = std::min(mps, goes - request.transferred);
            if (peer->queuedBytes + chunk <= peer->capacity || peer->queuedBytes == 0) {
                peer->packets.emplace_back(request.buffer + request.transferred,
                                           request.buffer + request.transferred + chunk);
                peer->queuedBytes += chunk;
                request.transferred += chunk;
                zeroLength = false;
                changed_.notify_all();
                continue;
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto e = interrupted(); e != UsbError::Success)
                    return e;
                if (peer->queuedBytes + chunk > peer->capacity)
                    return UsbError::Timeout;
            }
        }
        const bool cut = goes < request.length;
        paceLocked(lock, request, request.transferred, cut, deadline, ep, ticket, since, linkEnd);
        return pacedEnd(cut);
    }
    }
    return UsbError::Io;
}

ControlAnswer EmulatedDevice::standardRequestLocked(const SetupPacket& s, bool& handled) const
{
    handled = true;
    ControlAnswer a;
    const std::uint8_t type = (s.bmRequestType >> 5) & 3;
    const std::uint8_t recipient = s.bmRequestType & 0x1F;
    if (type != 0) {
        handled = false;
        return a;
    }
    switch (s.bRequest) {
    case 6: { // GET_DESCRIPTOR
        const std::uint8_t dtype = s.wValue >> 8, index = s.wValue & 0xFF;
        if (dtype == 1) {
            a.data = spec_.deviceDescriptor;
        } else if (dtype == 2 && index == 0) {
            a.data = spec_.configDescriptor;
        } else if (dtype == 3) {
            if (spec_.languages.empty()) {
                a.stall = true;
            } else if (index == 0) {
                a.data = makeLanguageTable(spec_.languages);
            } else if (auto it = spec_.strings.find(index); it != spec_.strings.end()) {
                a.data = makeStringDescriptor(it->second);
            } else {
                a.stall = true;
            }
        } else {
            a.stall = true;
        }
        return a;
    }
    case 0: // GET_STATUS
        a.data = {0, 0};
        if (recipient == 2) {
            const auto* ep = endpointLocked(static_cast<std::uint8_t>(s.wIndex & 0xFF));
            if (!ep)
                a.stall = true;
            else
                a.data[0] = ep->stalled ? 1 : 0;
        }
        return a;
    case 8: // GET_CONFIGURATION
        a.data = {configuration_};
        return a;
    case 9:  // SET_CONFIGURATION
    case 11: // SET_INTERFACE
        return a;
    case 1: // CLEAR_FEATURE
    case 3: // SET_FEATURE
        if (recipient == 2 && s.wValue == 0) {
            if (!endpointLocked(static_cast<std::uint8_t>(s.wIndex & 0xFF)))
                a.stall = true;
            return a; // applied by control() below
        }
        handled = false;
        return a;
    default: handled = false; return a;
    }
}

UsbError EmulatedDevice::control(std::uint64_t generation, const SetupPacket& setup, std::span<std::uint8_t> data,
                                 std::chrono::milliseconds timeout, std::size_t& transferred)
{
    (void)timeout;
    transferred = 0;
    std::unique_lock lock(mutex_);
    if (generation == 0 || generation_ != generation)
        return UsbError::NoDevice;
    bool handled = false;
    ControlAnswer answer = standardRequestLocked(setup, handled);
    if (handled && !answer.stall && (setup.bRequest == 1 || setup.bRequest == 3) && (setup.bmRequestType & 0x1F) == 2) {
        if (auto* ep = endpointLocked(static_cast<std::uint8_t>(setup.wIndex & 0xFF))) {
            ep->stalled = setup.bRequest == 3;
            changed_.notify_all();
        }
    }
    const std::size_t wanted = std::min<std::size_t>(setup.wLength, data.size());
    if (!handled) {
        ControlHandler handler = controlHandler_;
        if (!handler)
            return UsbError::Pipe;
        std::vector<std::uint8_t> out;
        if (!setup.isIn())
            out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(wanted));
        lock.unlock();
        answer = handler(setup, out);
        lock.lock();
        if (generation_ != generation)
            return UsbError::NoDevice;
    }
    if (answer.stall)
        return UsbError::Pipe;
    if (setup.isIn()) {
        const std::size_t n = std::min(wanted, answer.data.size());
        std::copy_n(answer.data.begin(), n, data.begin());
        transferred = n;
    } else {
        transferred = wanted;
    }
    return UsbError::Success;
}

void EmulatedDevice::holdCancelledTransfers(std::uint8_t address, bool on)
{
    std::lock_guard lock(mutex_);
    if (auto* ep = endpointLocked(address))
        ep->holdCancelled = on;
    changed_.notify_all();
}

std::size_t EmulatedDevice::directTransfersWaiting(std::uint8_t address) const
{
    std::lock_guard lock(mutex_);
    const auto* ep = endpointLocked(address);
    return ep ? ep->directWaiting : 0;
}

void EmulatedDevice::cancelCalls(std::uint8_t address, std::atomic<std::uint64_t>& aborts)
{
    // Under the lock that a transfer looks at its call's count under (when it starts and in each of
    // its waits): the calls that began before end, later ones are not touched.
    (void)address;
    std::lock_guard lock(mutex_);
    aborts.fetch_add(1, std::memory_order_acq_rel);
    changed_.notify_all();
}

void EmulatedDevice::abort(std::uint8_t address)
{
    std::lock_guard lock(mutex_);
    if (auto* ep = endpointLocked(address))
        ++ep->aborts;
    wakePumpsLocked();
    changed_.notify_all();
}

UsbError EmulatedDevice::clearHalt(std::uint64_t generation, std::uint8_t address)
{
    std::lock_guard lock(mutex_);
    if (generation == 0 || generation_ != generation)
        return UsbError::NoDevice;
    auto* ep = endpointLocked(address);
    if (!ep)
        return UsbError::NotFound;
    ep->stalled = false;
    changed_.notify_all();
    return UsbError::Success;
}

UsbError EmulatedDevice::reset(std::uint64_t generation)
{
    std::lock_guard lock(mutex_);
    if (generation == 0 || generation_ != generation)
        return UsbError::NoDevice;
    ++resets_;
    for (auto& [a, ep] : endpoints_) {
        ep->stalled = false;
        ++ep->aborts;
        if (ep->mode == EpMode::Queue && ep->capacity) { // a loopback's buffer lives in the device
            ep->packets.clear();
            ep->queuedBytes = 0;
        }
        if (ep->mode == EpMode::Stream)
            ep->stream.restart(Clock::now());
    }
    wakePumpsLocked();
    changed_.notify_all();
    return UsbError::Success;
}

// ---- sessions ---------------------------------------------------------------------------------

namespace {
class EmulatedSession final : public UsbSession, private EmulatedDevice::SubmitOwner {
public:
    EmulatedSession(std::shared_ptr<EmulatedDevice> device, std::uint64_t generation,
                    std::vector<std::uint8_t> interfaces)
        : device_(std::move(device)), generation_(generation), interfaces_(std::move(interfaces))
    {
        for (auto i : interfaces_)
            device_->claim(i, +1);
    }
    ~EmulatedSession() override
    {
        {
            // Should a submitted transfer still run, it is cancelled and its end awaited: its
            // completion refers to the caller's request.
            std::unique_lock lock(mutex_);
            cancelAndWait(
                lock, outstandingDone_,
                [&] {
                    const std::uint32_t on = submittedOn_.load(std::memory_order_relaxed);
                    for (unsigned bit = 0; bit < 32; ++bit)
                        if (on & (1u << bit))
                            device_->abort(static_cast<std::uint8_t>((bit & 0x0F) | (bit >= 16 ? 0x80 : 0)));
                },
                [&] { return outstanding_.load(std::memory_order_acquire) == 0; });
        }
        if (device_->plugGeneration() == generation_)
            for (auto i : interfaces_)
                device_->claim(i, -1);
    }
    UsbError transfer(TransferRequest& request) override { return device_->transfer(generation_, request); }
    UsbError submit(TransferRequest& request, TransferDone done) override
    {
        // The count is up before the completion can come; no lock of the session's is taken, so
        // that submitting and completing on different threads do not queue up behind each other.
        // The request is read before: its completion may come before the device's submit returns.
        const std::uint8_t address = request.endpointAddress;
        const std::uint32_t bit = 1u << ((address & 0x0F) + ((address & 0x80) ? 16 : 0));
        if (!(submittedOn_.load(std::memory_order_relaxed) & bit))
            submittedOn_.fetch_or(bit, std::memory_order_relaxed);
        outstanding_.fetch_add(1, std::memory_order_acq_rel);
        const UsbError e = device_->submit(generation_, request, std::move(done), this);
        if (e != UsbError::Success)
            submittedEnded();
        return e;
    }
    void submittedEnded() override
    {
        // The last end is counted under the lock, which the closing side checks the count under:
        // it can then neither miss the wake-up nor go (and take the lock with it) in between.
        std::size_t n = outstanding_.load(std::memory_order_acquire);
        while (n > 1)
            if (outstanding_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel))
                return;
        std::lock_guard l(mutex_);
        if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            outstandingDone_.notify_all();
    }
    UsbError control(const SetupPacket& setup, std::span<std::uint8_t> data, std::chrono::milliseconds timeout,
                     std::size_t& transferred) override
    {
        return device_->control(generation_, setup, data, timeout, transferred);
    }
    void abort(std::uint8_t endpointAddress) override { device_->abort(endpointAddress); }
    void cancelCalls(std::uint8_t endpointAddress, std::atomic<std::uint64_t>& aborts) override
    {
        device_->cancelCalls(endpointAddress, aborts);
    }
    UsbError clearHalt(std::uint8_t endpointAddress) override
    {
        return device_->clearHalt(generation_, endpointAddress);
    }
    UsbError resetDevice() override { return device_->reset(generation_); }
    bool attached() const override { return device_->plugGeneration() == generation_; }

private:
    std::shared_ptr<EmulatedDevice> device_;
    std::uint64_t generation_;
    std::vector<std::uint8_t> interfaces_;
    std::mutex mutex_; // for the closing side's wait
    std::atomic<std::size_t> outstanding_{0};
    std::atomic<std::uint32_t> submittedOn_{0}; // endpoints that had a submitted transfer, a bit each
    std::condition_variable outstandingDone_;
};
} // namespace

// ---- the bus ----------------------------------------------------------------------------------

struct EmulatedBus::Listeners {
    std::mutex mutex; // held while callbacks run, so that unsubscribing waits for a running one
    std::map<int, HotplugCallback> callbacks;
    int next = 1;
};

namespace {
class EmulatedSubscription final : public UsbBackend::Subscription {
public:
    EmulatedSubscription(std::shared_ptr<EmulatedBus::Listeners> l, int id) : listeners_(std::move(l)), id_(id) {}
    ~EmulatedSubscription() override
    {
        std::lock_guard lock(listeners_->mutex);
        listeners_->callbacks.erase(id_);
    }

private:
    std::shared_ptr<EmulatedBus::Listeners> listeners_;
    int id_;
};
} // namespace

EmulatedBus::EmulatedBus() : listeners_(std::make_shared<Listeners>()) {}

EmulatedBus::~EmulatedBus()
{
    std::lock_guard lock(mutex_);
    for (auto& [n, d] : devices_)
        d->setPlugged(0);
}

std::shared_ptr<EmulatedBus> EmulatedBus::withDefaultDevices()
{
    auto bus = std::make_shared<EmulatedBus>();
    bus->addDefaultDevices();
    return bus;
}

void EmulatedBus::notify(const HotplugEvent& event)
{
    std::lock_guard lock(listeners_->mutex);
    for (auto& [id, cb] : listeners_->callbacks)
        cb(event);
}

std::shared_ptr<EmulatedDevice> EmulatedBus::plug(EmulatedDeviceSpec spec)
{
    unplug(spec.sysName);
    auto device = std::make_shared<EmulatedDevice>(std::move(spec));
    replug(device);
    return device;
}

void EmulatedBus::replug(const std::shared_ptr<EmulatedDevice>& device)
{
    {
        std::lock_guard lock(mutex_);
        if (auto it = devices_.find(device->sysName()); it != devices_.end() && it->second != device)
            it->second->setPlugged(0);
        const auto generation = nextGeneration_++;
        std::uint8_t address = 1; // the root hub is 1
        for (auto& [n, d] : devices_)
            if (busOf(n) == busOf(device->sysName()))
                address = std::max<std::uint8_t>(address, d->deviceAddress());
        device->setPlugged(generation, static_cast<std::uint8_t>(address + 1));
        devices_[device->sysName()] = device;
    }
    notify({HotplugKind::Arrived, device->sysName()});
}

bool EmulatedBus::unplug(const std::string& sysName)
{
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(sysName);
        if (it == devices_.end())
            return false;
        it->second->setPlugged(0);
        devices_.erase(it);
        attachable_.erase(sysName);
    }
    notify({HotplugKind::Removed, sysName});
    return true;
}

void EmulatedBus::unplugAll()
{
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        for (auto& [n, d] : devices_)
            names.push_back(n);
    }
    for (auto& n : names)
        unplug(n);
}

std::shared_ptr<EmulatedDevice> EmulatedBus::device(const std::string& sysName) const
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(sysName);
    return it == devices_.end() ? nullptr : it->second;
}

UsbError EmulatedBus::listDevices(std::vector<UsbDeviceInfo>& out)
{
    out.clear();
    std::lock_guard lock(mutex_);
    std::set<std::uint8_t> buses{1};
    for (auto& [n, d] : devices_)
        buses.insert(busOf(n));
    for (auto bus : buses) {
        UsbDeviceInfo hub;
        hub.sysName = "usb" + std::to_string(bus);
        hub.busNumber = bus;
        hub.deviceAddress = 1;
        hub.speed = UsbSpeed::High;
        hub.deviceDescriptor = emu::deviceDescriptor(kDefaultVendorId, 0x0002, 9, 0, 0, 0, 0x0200, 0, 1);
        hub.configDescriptors = {emu::configDescriptor({{0, 9, {{0x81, TransferType::Interrupt, 4, 12}}}})};
        hub.activeConfiguration = 1;
        hub.product = "Emulated root hub";
        hub.interfaces.push_back({0, 9, 0, 0, hub.sysName + ":1.0", "hub", {}});
        out.push_back(std::move(hub));
    }
    for (auto& [n, d] : devices_)
        out.push_back(d->info());
    return UsbError::Success;
}

UsbError EmulatedBus::open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                           std::unique_ptr<UsbSession>& out)
{
    auto d = device(sysName);
    if (!d)
        return UsbError::NotFound;
    const auto generation = d->plugGeneration();
    if (!generation)
        return UsbError::NoDevice;
    if (d->busyElsewhere())
        return UsbError::Busy;
    const auto walked = walkConfig(d->spec().configDescriptor);
    std::vector<std::uint8_t> claim(interfaces.begin(), interfaces.end());
    if (claim.empty())
        for (const auto* i : walked.primaryInterfaces())
            claim.push_back(i->number);
    for (auto n : claim) {
        const bool exists = std::any_of(walked.interfaces.begin(), walked.interfaces.end(),
                                        [&](const WalkedInterface& i) { return i.number == n; });
        if (!exists)
            return UsbError::NotFound;
        const auto driver = d->kernelDriver(n);
        if (!driver.empty() && driver != "usbfs")
            return UsbError::Busy;
    }
    out = std::make_unique<EmulatedSession>(d, generation, std::move(claim));
    return UsbError::Success;
}

UsbError EmulatedBus::stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                                       std::vector<std::uint8_t>& out)
{
    auto d = device(sysName);
    if (!d)
        return UsbError::NoDevice;
    std::vector<std::uint8_t> buf(255);
    std::size_t n = 0;
    SetupPacket s{0x80, 6, static_cast<std::uint16_t>(0x0300 | index), langId, 255};
    const auto e = d->control(d->plugGeneration(), s, buf, std::chrono::milliseconds(1000), n);
    if (e != UsbError::Success)
        return e;
    buf.resize(n);
    out = std::move(buf);
    return UsbError::Success;
}

UsbError EmulatedBus::detachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber)
{
    auto d = device(sysName);
    if (!d)
        return UsbError::NoDevice;
    const auto driver = d->kernelDriver(interfaceNumber);
    if (driver.empty() || driver == "usbfs")
        return UsbError::NotFound;
    {
        std::lock_guard lock(mutex_);
        attachable_[sysName][interfaceNumber] = driver;
    }
    d->setKernelDriver(interfaceNumber, {});
    return UsbError::Success;
}

UsbError EmulatedBus::attachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber)
{
    auto d = device(sysName);
    if (!d)
        return UsbError::NoDevice;
    if (d->kernelDriver(interfaceNumber) == "usbfs")
        return UsbError::Busy;
    std::string driver;
    {
        std::lock_guard lock(mutex_);
        auto it = attachable_.find(sysName);
        if (it == attachable_.end() || !it->second.count(interfaceNumber))
            return UsbError::NotFound;
        driver = it->second[interfaceNumber];
        it->second.erase(interfaceNumber);
    }
    d->setKernelDriver(interfaceNumber, driver);
    return UsbError::Success;
}

std::unique_ptr<UsbBackend::Subscription> EmulatedBus::subscribe(HotplugCallback callback)
{
    std::lock_guard lock(listeners_->mutex);
    const int id = listeners_->next++;
    listeners_->callbacks.emplace(id, std::move(callback));
    return std::make_unique<EmulatedSubscription>(listeners_, id);
}

// ---- default devices and builders -------------------------------------------------------------

void EmulatedBus::addDefaultDevices()
{
    using namespace emu;
    {
        EmulatedDeviceSpec s;
        s.sysName = "1-1";
        s.deviceDescriptor = deviceDescriptor(kDefaultVendorId, kLoopbackProductId, 0xFF, 1, 2, 3);
        s.configDescriptor = configDescriptor({{0,
                                                0xFF,
                                                {{0x01, TransferType::Bulk, 512},
                                                 {0x81, TransferType::Bulk, 512},
                                                 {0x02, TransferType::Interrupt, 64, 1},
                                                 {0x82, TransferType::Interrupt, 64, 1}}}});
        s.strings = {{1, u"Tarvo Emulated"}, {2, u"KX790 Loopback"}, {3, u"EMU0001"}};
        auto d = plug(std::move(s));
        d->loopback(0x01, 0x81);
        d->loopback(0x02, 0x82);
        auto stored = std::make_shared<std::vector<std::uint8_t>>();
        auto guard = std::make_shared<std::mutex>();
        d->setControlHandler([stored, guard](const SetupPacket& setup, std::span<const std::uint8_t> out) {
            ControlAnswer a;
            if (((setup.bmRequestType >> 5) & 3) != 2 || setup.bRequest != 0x01) {
                a.stall = true;
                return a;
            }
            std::lock_guard lock(*guard);
            if (setup.isIn())
                a.data = *stored;
            else
                stored->assign(out.begin(), out.end());
            return a;
        });
    }
    {
        EmulatedDeviceSpec s;
        s.sysName = "1-2";
        s.deviceDescriptor = deviceDescriptor(kDefaultVendorId, kCompositeProductId, 0xEF, 1, 2, 3, 0x0200, 0x02, 0x01);
        s.configDescriptor = configDescriptor(
            {{0, 0xFF, {}, 4},
             {1, 0xFF, {{0x03, TransferType::Bulk, 512}, {0x83, TransferType::Bulk, 512}}},
             {2, 0xFF, {{0x04, TransferType::Interrupt, 64, 4}, {0x84, TransferType::Interrupt, 64, 4}}, 5}},
            {{0, 2}});
        s.strings = {{1, u"Tarvo Emulated"},
                     {2, u"KX790 Composite"},
                     {3, u"EMU0002"},
                     {4, u"KX790 Bulk Function"},
                     {5, u"KX790 Interrupt Function"}};
        auto d = plug(std::move(s));
        d->loopback(0x03, 0x83);
        d->loopback(0x04, 0x84);
    }
}

std::shared_ptr<EmulatedDevice> EmulatedBus::addStreamDevice(const StreamLink& link, const std::string& sysName)
{
    using namespace emu;
    EmulatedDeviceSpec s;
    s.sysName = sysName;
    s.deviceDescriptor = deviceDescriptor(kDefaultVendorId, kStreamProductId, 0xFF, 1, 2, 3);
    s.configDescriptor =
        configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 512}, {0x81, TransferType::Bulk, 512}}}});
    s.strings = {{1, u"Tarvo Emulated"}, {2, u"KX790 Stream"}, {3, u"EMU0003"}};
    auto d = std::make_shared<EmulatedDevice>(std::move(s));
    d->setBandwidthCap(link.linkBytesPerSecond);
    d->setTurnaround(link.turnaround);
    d->sink(0x01, 0);
    d->stream(0x81, link.sourceBytesPerSecond, link.fifoBytes);
    unplug(sysName);
    replug(d);
    return d;
}

namespace emu {

std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vid, std::uint16_t pid, std::uint8_t deviceClass,
                                           std::uint8_t iManufacturer, std::uint8_t iProduct, std::uint8_t iSerial,
                                           std::uint16_t bcdUsb, std::uint8_t subClass, std::uint8_t protocol)
{
    return {18,
            1,
            static_cast<std::uint8_t>(bcdUsb & 0xFF),
            static_cast<std::uint8_t>(bcdUsb >> 8),
            deviceClass,
            subClass,
            protocol,
            64,
            static_cast<std::uint8_t>(vid & 0xFF),
            static_cast<std::uint8_t>(vid >> 8),
            static_cast<std::uint8_t>(pid & 0xFF),
            static_cast<std::uint8_t>(pid >> 8),
            0x00,
            0x01,
            iManufacturer,
            iProduct,
            iSerial,
            1};
}

std::vector<std::uint8_t> configDescriptor(const std::vector<InterfaceDef>& interfaces,
                                           const std::vector<AssociationDef>& associations)
{
    std::vector<std::uint8_t> c{9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0x80, 50};
    for (const auto& i : interfaces) {
        for (const auto& a : associations)
            if (a.firstInterface == i.number)
                c.insert(c.end(), {8, 11, a.firstInterface, a.count, 0xFF, 0, 0, 0});
        c.insert(c.end(), {9, 4, i.number, 0, static_cast<std::uint8_t>(i.endpoints.size()), i.interfaceClass, 0, 0,
                           i.iInterface});
        for (const auto& e : i.endpoints)
            c.insert(c.end(),
                     {7, 5, e.address, static_cast<std::uint8_t>(e.type), static_cast<std::uint8_t>(e.maxPacket & 0xFF),
                      static_cast<std::uint8_t>(e.maxPacket >> 8), e.interval});
    }
    c[2] = static_cast<std::uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

} // namespace emu

} // namespace valkyn::usb
