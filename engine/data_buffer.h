#pragma once
// The bounded ring of blocks between one producer task (an I/O loop) and one consumer task.
// A full ring blocks its producer, so a slow consumer slows the transfer down instead of letting
// memory grow. Stopping the ring is how every consumer is ended: a stopped ring drops pushes,
// still hands out what is queued, and then hands out an empty block.
//
// A ring holds ten blocks, or more of small ones (see depthFor): two tasks that share a core take
// turns about once per ring-full, and a deeper ring lets each run longer at a turn while the bytes
// in flight stay near a megabyte.
//
// Exactly one producer and one consumer use a ring at a time (besides setStopped, and clear and
// setBlockSize while neither runs). Handing a block over touches no lock: the two sides meet
// through two positions in memory. A side that has to wait (full or empty ring) looks at the
// other's position for about one block's time (once only while that has not paid lately), and not
// at all while the other side last ran on its core; then it sleeps on its condition variable, first in a nap that the
// other side cuts short only once most of the ring is ready for it (or a run has ended), then until woken. A steady
// transfer so pays a wake-up call every few blocks at most, also on a slow link. Buffers travel with the blocks and
// come back to the producer, so a steady transfer allocates nothing.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace valkyn {

// The tag of a block without data that a producer pushes behind its run's last block: its consumer
// then writes out what it still keeps back, instead of waiting for more.
inline const std::u16string kRunEndTag = u"END";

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
    // The depth of a new ring and of one for large blocks, and the most a ring can hold.
    static constexpr std::uint32_t kSlots = 10;
    static constexpr std::uint32_t kMaxSlots = 64;
    // The depth for blocks of this many bytes: about 1 MiB in flight, from kSlots to kMaxSlots.
    static std::uint32_t depthFor(std::size_t blockBytes);

    // A side that goes to sleep naps for at most this long before it asks to be woken at once. While
    // it naps, the other side wakes it only once most of the ring is ready for it (batch()), or at a
    // run's end: one wake-up call then moves several blocks, while the slots left keep the waking side
    // busy until the sleeper runs. Every wake-up costs tens of microseconds of CPU on a virtual
    // machine, as much as a whole small read, so on a link that brings a block every few milliseconds
    // a short nap would cost the consumer as much CPU as the reads. A block that comes alone waits no
    // longer than the nap, which is well within the display's refresh (100-200 ms).
    static constexpr std::chrono::milliseconds kNapTime{50};
    // This ring's nap (kNapTime unless set; a test sets a long one to see who cuts it short).
    void setNapTime(std::chrono::milliseconds nap);
    // Whether the consumer waits on the ring's condition variable now (napping or sleeping until
    // woken), past its last look at the ring: a block pushed now reaches it only through a wake-up.
    bool consumerAsleep() const;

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
    // Sets the depth for blocks of this size; only on an empty ring while neither side runs (the
    // engines call it right after clear).
    void setBlockSize(std::size_t blockBytes);
    std::uint32_t depth() const { return depth_; }
    std::uint32_t size() const;
    // How often the consumer went to sleep (napped or slept until woken) since the ring was made:
    // each costs a wake-up call, the largest share of a transfer's CPU on a slow link.
    std::uint64_t consumerSleeps() const { return consumerSleeps_.load(std::memory_order_relaxed); }

private:
    // How a waiting side sleeps: a nap (a timed sleep, cut short once most of the ring is ready
    // for it), or until woken at once.
    enum Sleep : int { Awake = 0, Napping = 1, Sleeping = 2 };

    // runEnd: the block ends a run, so a napping consumer is woken for it at once.
    template <class Fill>
    PushResult push(std::size_t bytes, Fill&& fill, bool runEnd = false);
    // Waits until a block is queued or the ring is stopped; true when a block is queued.
    bool waitForBlock();
    void released(std::uint64_t head, std::size_t bytes);
    std::vector<std::uint8_t> spareBuffer();
    template <class Ready>
    void sleepUntil(Ready&& ready, std::atomic<int>& sleep, std::condition_variable& wake);
    void wake(std::atomic<int>& sleep, std::condition_variable& cv, bool batchReady);
    // Blocks queued (or slots free) at which a napping side is woken.
    std::uint32_t batch() const { return depth_ - depth_ / 4; }

    std::uint32_t depth_ = kSlots;
    std::size_t blockBytes_ = 0; // as last set

    // Positions count blocks ever pushed (tail) and popped (head); tail - head is queued. Each side
    // keeps its own position and its last look at the other's on a line of their own, so that the
    // line the other side looks at is touched only to publish.
    // On a line of their own, as they change seldom: the core each side ran on when it last
    // published (-1: not known).
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<int> producerCpu_{-1};
    std::atomic<int> consumerCpu_{-1};
    alignas(64) std::uint64_t producerTail_ = 0; // the producer's copy of tail_
    std::uint64_t headSeenByProducer_ = 0;       // producer's last look at head_
    int producerCpuShown_ = -1;                  // producer's copy of producerCpu_
    unsigned producerMissedSpins_ = 0;           // waits in a row that looking did not end
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::uint64_t consumerHead_ = 0;   // the consumer's copy of head_
    std::uint64_t tailSeenByConsumer_ = 0;         // consumer's last look at tail_
    int consumerCpuShown_ = -1;                    // consumer's copy of consumerCpu_
    std::size_t consumerBlockBytes_ = 0;           // the size of the block the consumer took last
    unsigned consumerMissedSpins_ = 0;             // waits in a row that looking did not end
    std::atomic<std::uint64_t> consumerSleeps_{0}; // written by the consumer only
    alignas(64) std::atomic<bool> stopped_{false};
    std::atomic<int> producerSleep_{Awake};
    std::atomic<int> consumerSleep_{Awake};
    mutable std::mutex mutex_;
    std::chrono::milliseconds napTime_ = kNapTime; // under mutex_
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;

    // The slot at position p is slots_[p % depth_].block: the producer's between pushes, the
    // consumer's while queued. Each slot has cache lines of its own, so that the block being
    // filled and the block being taken never share one.
    struct alignas(64) Slot {
        DataBlock block;
    };
    std::array<Slot, kMaxSlots> slots_;

    // Finished buffers on their way back from the consumer to the producer: a ring of their own,
    // positions counted like the blocks' (returned: filled by the consumer; taken: emptied by the
    // producer). The producer moves what came back onto its stock and uses the newest first: it
    // was in use most recently, so its bytes are the likeliest to be still in the cache (a steady
    // transfer of large blocks then alternates between two buffers; small ones are taken in a few
    // at a time and rotate through a few more). There is room for every buffer that can be in
    // flight (the ring's, the consumer's, the producer's and one on its way), so a burst that fills
    // the ring and drains again never makes the producer allocate.
    static constexpr std::uint32_t kSpares = kMaxSlots + 3;
    struct alignas(64) Returned {
        std::vector<std::uint8_t> buffer;
    };
    std::array<Returned, kSpares> returned_;
    alignas(64) std::atomic<std::uint64_t> returnedCount_{0};
    std::uint64_t consumerReturned_ = 0;    // the consumer's copy of returnedCount_
    std::uint64_t takenSeenByConsumer_ = 0; // consumer's last look at takenCount_
    alignas(64) std::atomic<std::uint64_t> takenCount_{0};
    std::uint64_t producerTaken_ = 0;          // the producer's copy of takenCount_
    std::uint64_t returnedSeenByProducer_ = 0; // producer's last look at returnedCount_
    std::vector<std::vector<std::uint8_t>> stock_ = [] {
        std::vector<std::vector<std::uint8_t>> v;
        v.reserve(kSpares);
        return v;
    }(); // the producer's, newest at the back
};

} // namespace valkyn
