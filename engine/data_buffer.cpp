#include "engine/data_buffer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <new>

#include <sched.h>

#include "engine/asymmetric_fence.h"
#include "engine/log.h"

namespace valkyn {

namespace {

// Before a side sleeps it polls for this long, longer than a large block takes to come: while
// data flow, the other side then never has to make a wake-up call, which costs far more than
// handing a block over, and only a block or two are in flight, so that their buffers stay in the
// cache. Polling pauses the core and makes no system call, and it stops at once when the other
// side needs this core to go on.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// A side that goes to sleep naps for at most this long before it asks to be woken at once. While
// it naps, the other side wakes it only once most of the ring is ready for it (kBatch blocks
// queued, or slots free): one wake-up call then moves several blocks, while the two slots left
// keep the waking side busy until the sleeper runs. A block that comes alone waits no longer than
// the nap.
constexpr auto kNapTime = std::chrono::milliseconds(1);
constexpr std::uint32_t kBatch = DataBuffer::kSlots - 2;
// A buffer at least this large is one that does not stay in the cache beside others.
constexpr std::size_t kLargeBuffer = 32 * 1024;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Asks for the cache line at p in the state for writing, without waiting for it: a store to a line
// the other side has touched then finds it here instead of stalling every later store until the
// line comes (a plain prefetch would fetch it for reading only).
inline void prefetchForWrite(const void* p)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

// The core the calling thread runs on, or -1.
inline int currentCpu()
{
#if defined(__linux__)
    return ::sched_getcpu();
#else
    return -1;
#endif
}

// Publishes the core of the calling side when it has changed.
inline void showCpu(std::atomic<int>& shown, int& copy)
{
    const int cpu = currentCpu();
    if (cpu != copy) {
        copy = cpu;
        shown.store(cpu, std::memory_order_relaxed);
    }
}

// A look at the other side's position takes the line it writes away from it, and the other side
// then stalls on its next publication until the line is back. A waiting side that looks at once
// makes the other side stall on every block; one that lets a few blocks' time pass first finds
// several blocks (or free slots) at once and costs one stall for them all. The pause before a
// look follows what the looks find: longer while a look finds less than kAimedFind, shorter once
// it finds more than half the ring. Its cap bounds what it adds to a lone block's way.
constexpr std::uint64_t kAimedFind = 4;
constexpr auto kMaxPause = std::chrono::microseconds(20);
constexpr auto kPauseStep = std::chrono::nanoseconds(100);
constexpr auto kPollInterval = std::chrono::nanoseconds(500); // between the looks after the first

void adaptPause(std::chrono::nanoseconds& pause, std::uint64_t found)
{
    if (found > DataBuffer::kSlots / 2)
        pause /= 2;
    else if (found < kAimedFind)
        pause = std::min<std::chrono::nanoseconds>(kMaxPause, pause + pause / (found == 0 ? 1 : 8) + kPauseStep);
}

// Pauses the core until `until`, or until stop() says to give up; the clock is read only every
// few pauses (a pause takes tens of cycles, a clock read more). False when it gave up.
template <class Stop>
bool pauseUntil(std::chrono::steady_clock::time_point until, Stop&& stop)
{
    while (std::chrono::steady_clock::now() < until) {
        if (stop())
            return false;
        for (int i = 0; i < 8; ++i)
            cpuRelax();
    }
    return true;
}

// Waits for ready() by looking now and then for up to kSpinTime; false when that time ran out.
// found() tells how much the look that made ready() true found. Gives up at once, after one look,
// when the other side last ran on the core this side runs on (the core is read again all along,
// as the thread may be moved): it cannot hand anything over while this side holds the core.
template <class Ready, class Found>
bool spinBriefly(Ready&& ready, Found&& found, const std::atomic<int>& otherCpu, std::chrono::nanoseconds& pause)
{
    const auto sharesTheCore = [&] {
        const int cpu = currentCpu();
        return cpu >= 0 && otherCpu.load(std::memory_order_relaxed) == cpu;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kSpinTime;
    auto look = start + pause;
    for (bool first = true;; first = false) {
        if (!pauseUntil(look, sharesTheCore) || sharesTheCore())
            return ready();
        if (ready()) {
            if (first)
                adaptPause(pause, found());
            return true;
        }
        if (first)
            adaptPause(pause, 0);
        const auto now = std::chrono::steady_clock::now();
        if (now > end)
            return false;
        look = now + std::max<std::chrono::nanoseconds>(kPollInterval, pause);
    }
}

} // namespace

// ---- sleeping and waking -----------------------------------------------------------------------

template <class Ready>
void DataBuffer::sleepUntil(Ready&& ready, std::atomic<int>& sleep, std::condition_variable& wake)
{
    std::unique_lock lock(mutex_);
    int how = Napping;
    for (;;) {
        // Say how this side sleeps before the last look: a side that publishes after that look
        // sees the word and wakes this one (both sides order their store before their load). The
        // publishing side orders them with a light fence only, so a side that sleeps until woken
        // pays the heavy fence. A nap needs no such care: a wake-up call missed ends with the nap.
        sleep.store(how, std::memory_order_relaxed);
        if (how == Sleeping)
            heavyFence();
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ready())
            break;
        if (how == Sleeping)
            wake.wait(lock);
        else if (wake.wait_for(lock, kNapTime) == std::cv_status::timeout)
            how = Sleeping;
    }
    sleep.store(Awake, std::memory_order_relaxed);
}

void DataBuffer::wake(std::atomic<int>& sleep, std::condition_variable& cv, bool batchReady)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int how = sleep.load(std::memory_order_seq_cst);
    if (how == Awake || (how == Napping && !batchReady))
        return;
    // One call per sleep: whoever takes the word makes the call.
    if (sleep.exchange(Awake, std::memory_order_seq_cst) == Awake)
        return;
    // Passing through the mutex makes sure the sleeper is waiting (or has seen the news) before
    // the notification; notifying after the release spares it a wait for the mutex.
    { std::lock_guard pass(mutex_); }
    cv.notify_one();
}

// ---- buffers coming back ---------------------------------------------------------------------

std::vector<std::uint8_t> DataBuffer::spareBuffer()
{
    // Take in what came back since the last look. Small buffers are taken in only once the stock
    // has run out, so that one look (a line the consumer writes) brings several; the few buffers
    // they rotate through fit the cache. A large buffer outgrows the cache on its own: then the
    // newest one that came back is worth the look every time.
    const bool look = stock_.empty() || stock_.back().capacity() >= kLargeBuffer;
    if (look && returnedSeenByProducer_ == producerTaken_)
        returnedSeenByProducer_ = returnedCount_.load(std::memory_order_acquire);
    if (producerTaken_ != returnedSeenByProducer_) {
        for (std::uint64_t i = producerTaken_; i != returnedSeenByProducer_; ++i)
            prefetchForWrite(&returned_[i % kSpares].buffer);
        while (producerTaken_ != returnedSeenByProducer_) {
            std::vector<std::uint8_t>& buffer = returned_[producerTaken_ % kSpares].buffer;
            if (stock_.size() < kSpares)
                stock_.push_back(std::move(buffer));
            buffer = {};
            ++producerTaken_;
        }
        takenCount_.store(producerTaken_, std::memory_order_release);
    }
    if (stock_.empty())
        return {};
    std::vector<std::uint8_t> v = std::move(stock_.back());
    stock_.pop_back();
    return v;
}

void DataBuffer::recycle(std::vector<std::uint8_t>&& buffer)
{
    if (buffer.capacity() == 0)
        return;
    if (consumerReturned_ - takenSeenByConsumer_ >= kSpares) {
        takenSeenByConsumer_ = takenCount_.load(std::memory_order_acquire);
        if (consumerReturned_ - takenSeenByConsumer_ >= kSpares) {
            buffer = {}; // the producer has enough; this one goes
            return;
        }
    }
    returned_[consumerReturned_ % kSpares].buffer = std::move(buffer);
    buffer = {};
    ++consumerReturned_;
    returnedCount_.store(consumerReturned_, std::memory_order_release);
}

// ---- producer ----------------------------------------------------------------------------------

template <class Fill>
DataBuffer::PushResult DataBuffer::push(Fill&& fill)
{
    const std::uint64_t tail = producerTail_;
    const auto hasRoom = [&] {
        if (tail - headSeenByProducer_ < kSlots)
            return true;
        headSeenByProducer_ = head_.load(std::memory_order_acquire);
        return tail - headSeenByProducer_ < kSlots;
    };
    const auto roomOrStopped = [&] { return hasRoom() || isStopped(); };
    if (tail - headSeenByProducer_ >= kSlots) {
        const auto freed = [&] { return kSlots - (tail - headSeenByProducer_); };
        if (!spinBriefly(roomOrStopped, freed, consumerCpu_, producerPause_))
            sleepUntil(roomOrStopped, producerSleep_, notFull_);
    }
    if (isStopped())
        return PushResult::Stopped;
    try {
        fill(slots_[tail % kSlots].block);
    } catch (...) {
        // The slot is the producer's until the tail moves, so what the failed copy left in it is
        // never handed out.
        debugTrace(u"异常 。。。。");
        return PushResult::Failed;
    }
    producerTail_ = tail + 1;
    tail_.store(tail + 1, std::memory_order_release);
    lightFence();
    showCpu(producerCpu_, producerCpuShown_);
    // Fetch the consumer's position a few blocks before the last look runs out, so that the next
    // look finds it here.
    if (tail + 1 - headSeenByProducer_ == kSlots - 3)
        __builtin_prefetch(&head_);
    // The next slot's last block is taken (as far as the last look knows): fetch its lines for
    // writing now, while the next block is being made, instead of stalling on them then.
    if (tail + 2 - headSeenByProducer_ <= kSlots) {
        const auto* next = reinterpret_cast<const char*>(&slots_[(tail + 1) % kSlots]);
        prefetchForWrite(next);
        prefetchForWrite(next + 64);
    }
    if (consumerSleep_.load(std::memory_order_relaxed) != Awake) {
        headSeenByProducer_ = head_.load(std::memory_order_acquire);
        wake(consumerSleep_, notEmpty_, tail + 1 - headSeenByProducer_ >= kBatch);
    }
    return PushResult::Queued;
}

DataBuffer::PushResult DataBuffer::pushData(const std::vector<std::uint8_t>& bytes, std::int32_t length,
                                            const std::u16string& tag)
{
    return push([&](DataBlock& slot) {
        if (slot.bytes.capacity() < bytes.size())
            slot.bytes = spareBuffer();
        slot.bytes.assign(bytes.begin(), bytes.end());
        slot.shared.reset();
        slot.length = length;
        slot.tag = tag;
    });
}

DataBuffer::PushResult DataBuffer::pushShared(const std::shared_ptr<const std::vector<std::uint8_t>>& data,
                                              std::size_t offset, std::uint32_t count, const std::u16string& tag)
{
    return push([&](DataBlock& slot) {
        slot.shared = data;
        slot.offset = offset;
        slot.length = static_cast<std::int32_t>(count);
        slot.tag = tag;
    });
}

DataBuffer::PushResult DataBuffer::pushCopy(const std::uint8_t* data, std::uint32_t count, const std::u16string& tag)
{
    return push([&](DataBlock& slot) {
        if (slot.bytes.capacity() < count)
            slot.bytes = spareBuffer();
        slot.bytes.assign(data, data + count);
        slot.shared.reset();
        slot.length = static_cast<std::int32_t>(count);
        slot.tag = tag;
    });
}

DataBuffer::PushResult DataBuffer::pushSwap(std::vector<std::uint8_t>& bytes, std::int32_t length,
                                            const std::u16string& tag)
{
    return push([&](DataBlock& slot) {
        slot.tag = tag;
        slot.length = length;
        slot.shared.reset();
        std::vector<std::uint8_t> old = std::move(slot.bytes);
        slot.bytes = std::move(bytes);
        bytes = spareBuffer();
        if (bytes.capacity() == 0)
            bytes = std::move(old);
    });
}

// ---- consumer ----------------------------------------------------------------------------------

bool DataBuffer::waitForBlock()
{
    const std::uint64_t head = consumerHead_;
    if (tailSeenByConsumer_ != head)
        return true;
    const auto queued = [&] {
        if (tailSeenByConsumer_ != head)
            return true;
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        return tailSeenByConsumer_ != head;
    };
    const auto found = [&] { return tailSeenByConsumer_ - head; };
    // A stopped ring still hands out what was pushed before the stop.
    const auto readyOrStopped = [&] {
        if (queued())
            return true;
        if (!isStopped())
            return false;
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        return true;
    };
    if (!spinBriefly(readyOrStopped, found, producerCpu_, consumerPause_))
        sleepUntil(readyOrStopped, consumerSleep_, notEmpty_);
    return queued();
}

void DataBuffer::released(std::uint64_t head)
{
    consumerHead_ = head + 1;
    head_.store(head + 1, std::memory_order_release);
    lightFence();
    showCpu(consumerCpu_, consumerCpuShown_);
    if (producerSleep_.load(std::memory_order_relaxed) != Awake) {
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        wake(producerSleep_, notFull_, kSlots - (tailSeenByConsumer_ - (head + 1)) >= kBatch);
    }
}

DataBlock DataBuffer::popData()
{
    if (!waitForBlock())
        return {};
    const std::uint64_t head = consumerHead_;
    DataBlock block;
    try {
        DataBlock& slot = slots_[head % kSlots].block;
        block.tag = slot.tag;
        block.length = slot.length;
        block.bytes = std::move(slot.bytes);
        block.shared = std::move(slot.shared);
        block.offset = slot.offset;
    } catch (const std::exception& e) {
        std::cout << "Exception in popData: " << e.what() << std::endl;
        block = {};
    } catch (...) {
        std::cout << "Unknown exception in popData" << std::endl;
        block = {};
    }
    released(head);
    return block;
}

bool DataBuffer::popInto(DataBlock& out)
{
    recycle(std::move(out.bytes));
    out.shared.reset();
    out.length = 0;
    out.tag.clear();
    if (!waitForBlock())
        return false;
    const std::uint64_t head = consumerHead_;
    DataBlock& slot = slots_[head % kSlots].block;
    out.bytes = std::move(slot.bytes);
    out.shared = std::move(slot.shared);
    out.offset = slot.offset;
    out.length = slot.length;
    out.tag.swap(slot.tag);
    released(head);
    return true;
}

// ---- either side -------------------------------------------------------------------------------

void DataBuffer::setStopped(bool value)
{
    {
        std::lock_guard lock(mutex_);
        stopped_.store(value, std::memory_order_seq_cst);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
}

void DataBuffer::clear()
{
    std::lock_guard lock(mutex_);
    const std::uint64_t tail = tail_.load();
    head_.store(tail);
    consumerHead_ = tail;
    producerTail_ = tail;
    headSeenByProducer_ = tail;
    tailSeenByConsumer_ = tail;
}

std::uint32_t DataBuffer::size() const
{
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return static_cast<std::uint32_t>(tail - head);
}

} // namespace valkyn
