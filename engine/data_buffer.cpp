#include "engine/data_buffer.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <new>
#include <thread>

#include "engine/log.h"

namespace valkyn {

namespace {

// Before a side sleeps it polls for this long: while data flow, the other side then never has to
// make a wake-up call, which costs more than handing a block over.
constexpr auto kSpinTime = std::chrono::microseconds(200);

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

template <class Ready>
bool spinBriefly(Ready&& ready)
{
    if (ready())
        return true;
    // A few pauses first (the other side is usually about to hand over); then yielding, so that
    // the other side gets the core if both happen to share one.
    for (int i = 0; i < 64; ++i) {
        cpuRelax();
        if (ready())
            return true;
    }
    const auto end = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        std::this_thread::yield();
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
    }
}

} // namespace

// ---- buffers coming back ---------------------------------------------------------------------

std::vector<std::uint8_t> DataBuffer::spareBuffer()
{
    Spare* newest = nullptr;
    std::uint64_t newestStamp = 0;
    for (Spare& spare : spares_) {
        const std::uint64_t stamp = spare.stamp.load(std::memory_order_acquire);
        if (stamp > newestStamp) {
            newest = &spare;
            newestStamp = stamp;
        }
    }
    if (!newest)
        return {};
    std::vector<std::uint8_t> v = std::move(newest->buffer);
    newest->buffer = {};
    newest->stamp.store(0, std::memory_order_release);
    return v;
}

void DataBuffer::recycle(std::vector<std::uint8_t>&& buffer)
{
    if (buffer.capacity() == 0)
        return;
    for (Spare& spare : spares_) {
        if (spare.stamp.load(std::memory_order_acquire) != 0)
            continue;
        spare.buffer = std::move(buffer);
        buffer = {};
        spare.stamp.store(++lastStamp_, std::memory_order_release);
        return;
    }
    buffer = {}; // the producer has enough; this one goes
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
    if (!spinBriefly([&] { return hasRoom() || isStopped(); })) {
        std::unique_lock lock(mutex_);
        waitingProducers_.fetch_add(1, std::memory_order_seq_cst);
        notFull_.wait(lock, [&] { return hasRoom() || isStopped(); });
        waitingProducers_.fetch_sub(1, std::memory_order_relaxed);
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
    tail_.store(tail + 1, std::memory_order_seq_cst);
    if (waitingConsumers_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard lock(mutex_);
        notEmpty_.notify_one();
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
    const auto queued = [&] {
        if (tailSeenByConsumer_ != head)
            return true;
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        return tailSeenByConsumer_ != head;
    };
    if (queued())
        return true;
    // A stopped ring still hands out what was pushed before the stop.
    const auto readyOrStopped = [&] {
        if (queued())
            return true;
        if (!isStopped())
            return false;
        tailSeenByConsumer_ = tail_.load(std::memory_order_acquire);
        return true;
    };
    if (!spinBriefly(readyOrStopped)) {
        std::unique_lock lock(mutex_);
        waitingConsumers_.fetch_add(1, std::memory_order_seq_cst);
        notEmpty_.wait(lock, readyOrStopped);
        waitingConsumers_.fetch_sub(1, std::memory_order_relaxed);
    }
    return queued();
}

void DataBuffer::released(std::uint64_t head)
{
    consumerHead_ = head + 1;
    head_.store(head + 1, std::memory_order_seq_cst);
    if (waitingProducers_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard lock(mutex_);
        notFull_.notify_one();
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
