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

// A waiting side looks for about as long as the other side takes to make or use one block when
// only memory holds it up (a few bytes per nanosecond): a block that comes that soon is taken
// without a wake-up call, while a side that waits on a link sleeps almost at once instead of
// burning its core. A side whose looks did not end its last wait (the other side waits on a link,
// or works slowly) looks only once, and for the whole time again at every kProbe-th wait, to find
// out whether looking pays again. The looks are a fraction of a microsecond apart, so that the busy
// side's lines are not taken away from it on every block.
constexpr std::size_t kBytesPerNanosecond = 4;
constexpr auto kPollInterval = std::chrono::nanoseconds(500);
constexpr auto kMaxSpinTime = std::chrono::microseconds(250);
constexpr unsigned kProbe = 16;
// A buffer at least this large is one that does not stay in the cache beside others.
constexpr std::size_t kLargeBuffer = 32 * 1024;

std::chrono::nanoseconds spinTimeFor(std::size_t blockBytes)
{
    return std::clamp<std::chrono::nanoseconds>(std::chrono::nanoseconds(blockBytes / kBytesPerNanosecond),
                                                kPollInterval, kMaxSpinTime);
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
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

// Looks for ready() every kPollInterval, for spinTimeFor(blockBytes) or once (see kProbe); false
// when that time ran out. `missed` counts the side's waits in a row that its looks did not end.
// Gives up at once when the other side last ran on the core this side runs on (read again at every
// look, as the thread may be moved): it cannot hand anything over while this side holds the core.
template <class Ready>
bool spinFor(std::size_t blockBytes, unsigned& missed, Ready&& ready, const std::atomic<int>& otherCpu)
{
    const auto sharesTheCore = [&] {
        const int cpu = currentCpu();
        return cpu >= 0 && otherCpu.load(std::memory_order_relaxed) == cpu;
    };
    const auto time = missed % kProbe == 0 ? spinTimeFor(blockBytes) : kPollInterval;
    const auto end = std::chrono::steady_clock::now() + time;
    while (!sharesTheCore()) {
        const auto look = std::chrono::steady_clock::now() + kPollInterval;
        while (std::chrono::steady_clock::now() < look)
            for (int i = 0; i < 8; ++i)
                cpuRelax();
        if (ready()) {
            missed = 0;
            return true;
        }
        if (look >= end)
            break;
    }
    ++missed;
    return false;
}

} // namespace

std::uint32_t DataBuffer::depthFor(std::size_t blockBytes)
{
    constexpr std::size_t kBytesInFlight = 1 << 20;
    const std::size_t blocks = blockBytes == 0 ? kMaxSlots : kBytesInFlight / blockBytes;
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(blocks, kSlots, kMaxSlots));
}

// ---- sleeping and waking -----------------------------------------------------------------------

// The handshake: a side that publishes its position stores the position, then loads the other
// side's sleep word; a side going to sleep stores its sleep word, then loads the position once more
// (ready()) before it waits. When each side's store is ordered before its load, at least one of
// them sees the other's store: the sleeper sees the news and does not wait, or the publisher sees
// the word and wakes it. The publisher orders its pair with lightFence only, for a side that
// sleeps until woken pays for both with heavyFence; a napping side orders its own pair with a full
// fence, and when the publisher's light fence lets both loads miss all the same, the nap ends on
// its own and the next look, now Sleeping, cannot miss. The mutex closes the gap between the
// sleeper's last look and its wait: the sleeper holds it from before it stores the word until the
// wait releases it, and the waker passes through it before it notifies. setStopped stores the flag
// under the mutex and notifies everyone, so a stop always ends a wait.
template <class Ready>
void DataBuffer::sleepUntil(Ready&& ready, std::atomic<int>& sleep, std::condition_variable& wake)
{
    std::unique_lock lock(mutex_);
    int how = Napping;
    for (;;) {
        sleep.store(how, std::memory_order_relaxed);
        if (how == Sleeping)
            heavyFence();
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ready())
            break;
        if (how == Sleeping)
            wake.wait(lock);
        else if (wake.wait_for(lock, napTime_) == std::cv_status::timeout)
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
    {
        std::lock_guard pass(mutex_);
    }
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
DataBuffer::PushResult DataBuffer::push(std::size_t bytes, Fill&& fill, bool runEnd)
{
    const std::uint64_t tail = producerTail_;
    const auto hasRoom = [&] {
        if (tail - headSeenByProducer_ < depth_)
            return true;
        headSeenByProducer_ = head_.load(std::memory_order_acquire);
        return tail - headSeenByProducer_ < depth_;
    };
    const auto roomOrStopped = [&] { return hasRoom() || isStopped(); };
    if (!hasRoom() && !spinFor(bytes, producerMissedSpins_, roomOrStopped, consumerCpu_))
        sleepUntil(roomOrStopped, producerSleep_, notFull_);
    if (isStopped())
        return PushResult::Stopped;
    try {
        fill(slots_[tail % depth_].block);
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
    if (consumerSleep_.load(std::memory_order_relaxed) != Awake) {
        headSeenByProducer_ = head_.load(std::memory_order_acquire);
        wake(consumerSleep_, notEmpty_, runEnd || tail + 1 - headSeenByProducer_ >= batch());
    }
    return PushResult::Queued;
}

DataBuffer::PushResult DataBuffer::pushData(const std::vector<std::uint8_t>& bytes, std::int32_t length,
                                            const std::u16string& tag)
{
    // Nothing follows a run's end soon, so a napping consumer is woken for it at once.
    return push(
        bytes.size(),
        [&](DataBlock& slot) {
            if (slot.bytes.capacity() < bytes.size())
                slot.bytes = spareBuffer();
            slot.bytes.assign(bytes.begin(), bytes.end());
            slot.shared.reset();
            slot.length = length;
            slot.tag = tag;
        },
        tag == kRunEndTag);
}

DataBuffer::PushResult DataBuffer::pushShared(const std::shared_ptr<const std::vector<std::uint8_t>>& data,
                                              std::size_t offset, std::uint32_t count, const std::u16string& tag)
{
    return push(count, [&](DataBlock& slot) {
        slot.shared = data;
        slot.offset = offset;
        slot.length = static_cast<std::int32_t>(count);
        slot.tag = tag;
    });
}

DataBuffer::PushResult DataBuffer::pushCopy(const std::uint8_t* data, std::uint32_t count, const std::u16string& tag)
{
    return push(count, [&](DataBlock& slot) {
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
    return push(bytes.size(), [&](DataBlock& slot) {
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
    // A stopped ring still hands out what was pushed before the stop.
    const auto readyOrStopped = [&] {
        if (queued())
            return true;
        if (!isStopped())
            return false;
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        return true;
    };
    if (!readyOrStopped() && !spinFor(consumerBlockBytes_, consumerMissedSpins_, readyOrStopped, producerCpu_)) {
        consumerSleeps_.store(consumerSleeps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sleepUntil(readyOrStopped, consumerSleep_, notEmpty_);
    }
    return queued();
}

void DataBuffer::released(std::uint64_t head, std::size_t bytes)
{
    consumerBlockBytes_ = bytes;
    consumerHead_ = head + 1;
    head_.store(head + 1, std::memory_order_release);
    lightFence();
    showCpu(consumerCpu_, consumerCpuShown_);
    if (producerSleep_.load(std::memory_order_relaxed) != Awake) {
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        wake(producerSleep_, notFull_, depth_ - (tailSeenByConsumer_ - (head + 1)) >= batch());
    }
}

DataBlock DataBuffer::popData()
{
    if (!waitForBlock())
        return {};
    const std::uint64_t head = consumerHead_;
    DataBlock block;
    try {
        DataBlock& slot = slots_[head % depth_].block;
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
    released(head, static_cast<std::size_t>(std::max(block.length, 0)));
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
    DataBlock& slot = slots_[head % depth_].block;
    out.bytes = std::move(slot.bytes);
    out.shared = std::move(slot.shared);
    out.offset = slot.offset;
    out.length = slot.length;
    out.tag.swap(slot.tag);
    released(head, static_cast<std::size_t>(std::max(out.length, 0)));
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

void DataBuffer::setNapTime(std::chrono::milliseconds nap)
{
    std::lock_guard lock(mutex_);
    napTime_ = nap;
}

bool DataBuffer::consumerAsleep() const
{
    // A sleeper holds the mutex from storing its word until its wait releases it, so a word seen
    // under the mutex is one whose owner waits.
    std::lock_guard lock(mutex_);
    return consumerSleep_.load(std::memory_order_relaxed) != Awake;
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

void DataBuffer::setBlockSize(std::size_t blockBytes)
{
    std::lock_guard lock(mutex_);
    depth_ = depthFor(blockBytes);
    if (blockBytes == blockBytes_)
        return;
    // The spare buffers were made for the old size: kept, small ones would be replaced one by one
    // and large ones would keep memory that the new blocks do not need.
    blockBytes_ = blockBytes;
    stock_.clear();
    for (const std::uint64_t returned = returnedCount_.load(); producerTaken_ != returned; ++producerTaken_)
        returned_[producerTaken_ % kSpares].buffer = {};
    returnedSeenByProducer_ = producerTaken_;
    takenCount_.store(producerTaken_);
}

std::uint32_t DataBuffer::size() const
{
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return static_cast<std::uint32_t>(tail - head);
}

} // namespace valkyn
