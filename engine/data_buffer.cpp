#include "engine/data_buffer.h"

#include <exception>
#include <iostream>
#include <new>

#include "engine/log.h"

namespace valkyn {

template <class Fill>
DataBuffer::PushResult DataBuffer::push(Fill&& fill)
{
    std::unique_lock lock(mutex_);
    if (full_ && !stopped_) {
        ++waitingProducers_;
        notFull_.wait(lock, [this] { return !full_ || stopped_; });
        --waitingProducers_;
    }
    if (stopped_)
        return PushResult::Stopped;
    try {
        fill(slots_[tail_]);
    } catch (...) {
        // The slot at tail is free, so whatever the failed copy left in it is never handed out.
        debugTrace(u"异常 。。。。");
        return PushResult::Failed;
    }
    tail_ = (tail_ + 1) % kSlots;
    if (tail_ == head_)
        full_ = true;
    if (waitingConsumers_ > 0)
        notEmpty_.notify_one();
    return PushResult::Queued;
}

DataBuffer::PushResult DataBuffer::pushData(const std::vector<std::uint8_t>& bytes, std::int32_t length,
                                            const std::u16string& tag)
{
    return push([&](DataBlock& slot) {
        slot.bytes.assign(bytes.begin(), bytes.end());
        slot.length = length;
        slot.tag = tag;
    });
}

DataBuffer::PushResult DataBuffer::pushCopy(const std::uint8_t* data, std::uint32_t count, const std::u16string& tag)
{
    return push([&](DataBlock& slot) {
        slot.bytes.assign(data, data + count);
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
        slot.bytes.swap(bytes);
    });
}

bool DataBuffer::waitForBlock(std::unique_lock<std::mutex>& lock)
{
    const auto queued = [this] { return full_ || head_ != tail_; };
    if (!queued() && !stopped_) {
        ++waitingConsumers_;
        notEmpty_.wait(lock, [&] { return queued() || stopped_; });
        --waitingConsumers_;
    }
    return queued();
}

void DataBuffer::afterPop()
{
    full_ = false;
    head_ = (head_ + 1) % kSlots;
    if (waitingProducers_ > 0)
        notFull_.notify_one();
}

DataBlock DataBuffer::popData()
{
    std::unique_lock lock(mutex_);
    if (!waitForBlock(lock))
        return {};
    try {
        DataBlock block;
        block.tag = slots_[head_].tag;
        block.length = slots_[head_].length;
        block.bytes = std::move(slots_[head_].bytes);
        afterPop();
        return block;
    } catch (const std::exception& e) {
        std::cout << "Exception in popData: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Unknown exception in popData" << std::endl;
    }
    return {};
}

bool DataBuffer::popInto(DataBlock& out)
{
    std::unique_lock lock(mutex_);
    if (!waitForBlock(lock)) {
        out.length = 0;
        out.tag.clear();
        out.bytes.clear();
        return false;
    }
    DataBlock& slot = slots_[head_];
    out.bytes.swap(slot.bytes);
    out.length = slot.length;
    out.tag.swap(slot.tag);
    afterPop();
    return true;
}

void DataBuffer::setStopped(bool value)
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = value;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
}

bool DataBuffer::isStopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

void DataBuffer::clear()
{
    std::lock_guard lock(mutex_);
    head_ = tail_ = 0;
    full_ = false;
}

std::uint32_t DataBuffer::size() const
{
    std::lock_guard lock(mutex_);
    if (full_)
        return kSlots;
    return (tail_ + kSlots - head_) % kSlots;
}

} // namespace valkyn
