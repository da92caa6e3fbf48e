#pragma once
// The bounded ring of ten blocks between one producer task (an I/O loop) and one consumer task.
// A full ring blocks its producer, so a slow consumer slows the transfer down instead of letting
// memory grow. Stopping the ring is how every consumer is ended: a stopped ring drops pushes,
// still hands out what is queued, and then hands out an empty block.
//
// Exactly one producer and one consumer use a ring at a time (besides setStopped, and clear while
// neither runs). Handing a block over touches no lock: the two sides meet through two positions
// in memory, and only a side that has to wait (full or empty ring) takes the mutex and sleeps on
// its condition variable; the other side then wakes it. Buffers travel with the blocks and come
// back to the producer, so a steady transfer allocates nothing.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace valkyn {

struct DataBlock {
    std::vector<std::uint8_t> bytes; // may be longer than the valid data (a whole read buffer)
    std::int32_t length = 0;         // valid bytes from the start of data()
    std::u16string tag;              // u"RX" received, u"TX" sent
    // Instead of bytes: a part of data that nobody changes any more (the data of a send pass),
    // from offset on, shared instead of copied.
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    std::size_t offset = 0;

    const std::uint8_t* data() const { return shared ? shared->data() + offset : bytes.data(); }
    bool empty() const { return length == 0 && bytes.empty() && !shared && tag.empty(); }
};

class DataBuffer {
public:
    static constexpr std::uint32_t kSlots = 10;

    enum class PushResult {
        Queued,
        Stopped, // the ring is stopped: the block is dropped
        Failed,  // the copy could not be made: the block is dropped, the ring is unchanged
    };

    DataBuffer() = default;
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    // Producer side. Each blocks while the ring is full and not stopped.
    // Queues a copy of the whole vector.
    PushResult pushData(const std::vector<std::uint8_t>& bytes, std::int32_t length, const std::u16string& tag);
    // Queues a copy of count bytes (all of them valid).
    PushResult pushCopy(const std::uint8_t* data, std::uint32_t count, const std::u16string& tag);
    // Queues bytes without copying them: the vector moves into the ring and the producer gets a
    // buffer back (one the consumer has finished with, or an empty one) that it may use at once.
    // Unchanged when not queued.
    PushResult pushSwap(std::vector<std::uint8_t>& bytes, std::int32_t length, const std::u16string& tag);
    // Queues count bytes of data from offset on without copying them; data must not change any
    // more (the consumer reads it later).
    PushResult pushShared(const std::shared_ptr<const std::vector<std::uint8_t>>& data, std::size_t offset,
                          std::uint32_t count, const std::u16string& tag);

    // Consumer side. The oldest block; blocks while the ring is empty and not stopped; an empty
    // block when the ring is stopped and empty.
    DataBlock popData();
    // As popData, into out; its old buffer goes back to the producer. False, and out left empty,
    // when the ring is stopped and empty.
    bool popInto(DataBlock& out);
    // Hands a buffer the consumer has finished with back to the producer (optional).
    void recycle(std::vector<std::uint8_t>&& buffer);

    // Any thread.
    void setStopped(bool value);
    bool isStopped() const { return stopped_.load(std::memory_order_acquire); }
    // Forgets every queued block; only while neither side runs.
    void clear();
    std::uint32_t size() const;

private:
    template <class Fill>
    PushResult push(Fill&& fill);
    // Waits until a block is queued or the ring is stopped; true when a block is queued.
    bool waitForBlock();
    void released(std::uint64_t head);
    std::vector<std::uint8_t> spareBuffer();

    // Positions count blocks ever pushed (tail) and popped (head); tail - head is queued. Each side
    // keeps its own position and its last look at the other's on a line of their own, so that the
    // line the other side polls is touched only to publish.
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::uint64_t producerTail_ = 0;      // the producer's copy of tail_
    std::uint64_t headSeenByProducer_ = 0;            // producer's last look at head_
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::uint64_t consumerHead_ = 0;      // the consumer's copy of head_
    std::uint64_t tailSeenByConsumer_ = 0;            // consumer's last look at tail_
    alignas(64) std::atomic<bool> stopped_{false};
    std::atomic<int> waitingProducers_{0};
    std::atomic<int> waitingConsumers_{0};
    std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;

    // The slot at position p is slots_[p % kSlots].block: the producer's between pushes, the
    // consumer's while queued. Each slot has cache lines of its own, so that the block being
    // filled and the block being taken never share one.
    struct alignas(64) Slot {
        DataBlock block;
    };
    std::array<Slot, kSlots> slots_;

    // Finished buffers on their way back from the consumer to the producer. A spare with stamp 0
    // is the consumer's to fill; a stamped one is the producer's to take. The producer takes the
    // one stamped last: it was in use most recently, so its bytes are the likeliest to be still in
    // the cache (a steady transfer then alternates between two buffers). There is a spare for every
    // buffer that can be in flight (the ring's, the consumer's and the producer's), so a burst that
    // fills the ring and drains again never makes the producer allocate.
    static constexpr std::uint32_t kSpares = kSlots + 2;
    struct alignas(64) Spare {
        std::atomic<std::uint64_t> stamp{0};
        std::vector<std::uint8_t> buffer;
    };
    std::array<Spare, kSpares> spares_;
    std::uint64_t lastStamp_ = 0; // consumer's
};

} // namespace valkyn
