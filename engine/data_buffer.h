#pragma once
// The bounded ring of ten blocks between one producer task (an I/O loop) and one consumer task.
// A full ring blocks its producer, so a slow consumer slows the transfer down instead of letting
// memory grow. Stopping the ring is how every consumer is ended: a stopped ring drops pushes,
// still hands out what is queued, and then hands out an empty block.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace valkyn {

struct DataBlock {
    std::vector<std::uint8_t> bytes; // may be longer than the valid data (a whole read buffer)
    std::int32_t length = 0;         // valid bytes from the start of bytes
    std::u16string tag;              // u"RX" received, u"TX" sent

    bool empty() const { return length == 0 && bytes.empty() && tag.empty(); }
};

class DataBuffer {
public:
    static constexpr std::uint32_t kSlots = 10;

    enum class PushResult {
        Queued,
        Stopped, // the ring is stopped: the block is dropped
        Failed,  // the copy could not be made: the block is dropped, the ring is unchanged
    };

    // Queues a copy of the whole vector. Blocks while the ring is full and not stopped.
    PushResult pushData(const std::vector<std::uint8_t>& bytes, std::int32_t length, const std::u16string& tag);
    // Queues a copy of count bytes (all of them valid).
    PushResult pushCopy(const std::uint8_t* data, std::uint32_t count, const std::u16string& tag);
    // Queues bytes without copying them: the vector is exchanged with the slot's previous buffer,
    // so the producer gets a buffer back that it may reuse at once. Unchanged when not queued.
    PushResult pushSwap(std::vector<std::uint8_t>& bytes, std::int32_t length, const std::u16string& tag);

    // The oldest block; blocks while the ring is empty and not stopped; an empty block when the
    // ring is stopped and empty.
    DataBlock popData();
    // As popData, into out (whose old buffer goes back into the ring for reuse). False, and out
    // left empty, when the ring is stopped and empty.
    bool popInto(DataBlock& out);

    void setStopped(bool value);
    bool isStopped() const;
    // Forgets every queued block; the slots keep their buffers for reuse.
    void clear();
    std::uint32_t size() const;

private:
    template <class Fill>
    PushResult push(Fill&& fill);
    bool waitForBlock(std::unique_lock<std::mutex>& lock);
    void afterPop();

    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::array<DataBlock, kSlots> slots_;
    std::uint32_t head_ = 0;
    std::uint32_t tail_ = 0;
    bool full_ = false;
    bool stopped_ = false;
    // Waiters are counted so that a hand-over wakes the other side only when it sleeps.
    int waitingProducers_ = 0;
    int waitingConsumers_ = 0;
};

} // namespace valkyn
