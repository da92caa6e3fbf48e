#include "engine/data_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace valkyn {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(std::uint8_t value, std::size_t n = 4)
{
    return std::vector<std::uint8_t>(n, value);
}

// Lets the consumer take what is queued (a stop abandons queued blocks), then stops the ring and
// returns what the consumer made of the transfer.
template <class Result>
Result drainAndStop(DataBuffer& ring, std::future<Result>& consumer)
{
    for (int i = 0; i < 30000 && ring.size() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    ring.setStopped(true);
    EXPECT_EQ(consumer.wait_for(60s), std::future_status::ready);
    return consumer.get();
}

TEST(DataBuffer, KeepsOrderAcrossTheWrapAndCountsQueuedBlocks)
{
    DataBuffer ring;
    EXPECT_EQ(ring.size(), 0u);
    // Move head and tail to slot 7 so that the next ten blocks wrap from slot 9 to slot 0.
    for (int i = 0; i < 7; ++i)
        ring.pushData(bytesOf(0), 4, u"RX");
    for (int i = 0; i < 7; ++i)
        ring.popData();
    for (std::uint8_t i = 0; i < 10; ++i)
        ASSERT_EQ(ring.pushData(bytesOf(i), i, i % 2 ? u"TX" : u"RX"), DataBuffer::PushResult::Queued);
    EXPECT_EQ(ring.size(), 10u);
    for (std::uint8_t i = 0; i < 10; ++i) {
        const DataBlock b = ring.popData();
        EXPECT_EQ(b.bytes, bytesOf(i));
        EXPECT_EQ(b.length, i);
        EXPECT_EQ(b.tag, i % 2 ? u"TX" : u"RX");
    }
    EXPECT_EQ(ring.size(), 0u);

    ring.pushData(bytesOf(1), 4, u"RX");
    ring.pushData(bytesOf(2), 4, u"RX");
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
}

TEST(DataBuffer, EleventhPushWaitsForAPopOrAStop)
{
    DataBuffer ring;
    for (std::uint8_t i = 0; i < 10; ++i)
        ring.pushData(bytesOf(i), 4, u"RX");

    std::atomic<bool> returned{false};
    auto producer = std::async(std::launch::async, [&] {
        auto r = ring.pushData(bytesOf(10), 4, u"RX");
        returned = true;
        return r;
    });
    // A correct ring never lets the push through while it is full.
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(ring.popData().bytes, bytesOf(0));
    ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(producer.get(), DataBuffer::PushResult::Queued);
    EXPECT_EQ(ring.size(), 10u);

    auto blocked = std::async(std::launch::async, [&] { return ring.pushData(bytesOf(11), 4, u"RX"); });
    ring.setStopped(true);
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), DataBuffer::PushResult::Stopped);
    EXPECT_EQ(ring.size(), 10u);
}

TEST(DataBuffer, StoppedRingHandsOutWhatIsQueuedThenEmptyBlocks)
{
    DataBuffer ring;
    ring.pushData(bytesOf(7), 3, u"TX");
    ring.setStopped(true);
    EXPECT_TRUE(ring.isStopped());
    EXPECT_EQ(ring.pushData(bytesOf(8), 3, u"TX"), DataBuffer::PushResult::Stopped);

    const DataBlock first = ring.popData();
    EXPECT_EQ(first.bytes, bytesOf(7));
    EXPECT_EQ(first.length, 3);
    const DataBlock none = ring.popData();
    EXPECT_TRUE(none.empty());
    DataBlock into;
    EXPECT_FALSE(ring.popInto(into));
    EXPECT_TRUE(into.empty());
}

TEST(DataBuffer, WaitingConsumerWakesOnPushAndOnStop)
{
    DataBuffer ring;
    auto consumer = std::async(std::launch::async, [&] { return ring.popData(); });
    ring.pushData(bytesOf(5), 4, u"RX");
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(consumer.get().bytes, bytesOf(5));

    auto waiting = std::async(std::launch::async, [&] {
        DataBlock b;
        return ring.popInto(b);
    });
    ring.setStopped(true);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());

    // A stopped ring is used again only after clear and restart.
    ring.clear();
    ring.setStopped(false);
    EXPECT_EQ(ring.pushData(bytesOf(6), 4, u"RX"), DataBuffer::PushResult::Queued);
    EXPECT_EQ(ring.size(), 1u);
}

TEST(DataBuffer, SwappedBuffersCirculateWithoutLosingData)
{
    DataBuffer ring;
    std::vector<std::uint8_t> producer(16, 0xAA);
    ASSERT_EQ(ring.pushSwap(producer, 16, u"RX"), DataBuffer::PushResult::Queued);
    // The producer got the slot's old (empty) buffer back and may reuse it at once.
    producer.assign(16, 0xBB);
    ASSERT_EQ(ring.pushSwap(producer, 8, u"RX"), DataBuffer::PushResult::Queued);

    DataBlock block;
    ASSERT_TRUE(ring.popInto(block));
    EXPECT_EQ(block.bytes, std::vector<std::uint8_t>(16, 0xAA));
    EXPECT_EQ(block.length, 16);
    ASSERT_TRUE(ring.popInto(block));
    EXPECT_EQ(block.bytes, std::vector<std::uint8_t>(16, 0xBB));
    EXPECT_EQ(block.length, 8);
    EXPECT_EQ(block.tag, u"RX");

    const std::uint8_t raw[3] = {1, 2, 3};
    ASSERT_EQ(ring.pushCopy(raw, 3, u"TX"), DataBuffer::PushResult::Queued);
    ASSERT_TRUE(ring.popInto(block));
    EXPECT_EQ(block.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(block.tag, u"TX");
}

// One producer and one consumer hammering the ring: every block arrives once, in order.
TEST(DataBuffer, ProducerAndConsumerOnTwoThreads)
{
    DataBuffer ring;
    constexpr int kBlocks = 20000;
    auto consumer = std::async(std::launch::async, [&] {
        DataBlock b;
        int expected = 0;
        bool inOrder = true;
        while (ring.popInto(b)) {
            inOrder = inOrder && b.length == expected % 1000 && b.bytes.size() == 8 &&
                      b.bytes[0] == static_cast<std::uint8_t>(expected);
            ++expected;
        }
        return std::make_pair(expected, inOrder);
    });
    std::vector<std::uint8_t> buf;
    for (int i = 0; i < kBlocks; ++i) {
        buf.assign(8, static_cast<std::uint8_t>(i));
        ring.pushSwap(buf, i % 1000, u"RX");
    }
    ring.setStopped(true);
    ASSERT_EQ(consumer.wait_for(30s), std::future_status::ready);
    const auto [count, inOrder] = consumer.get();
    EXPECT_EQ(count, kBlocks);
    EXPECT_TRUE(inOrder);
}

// A waiting side first polls, then naps, then sleeps until woken: a block pushed in any of these
// phases reaches the consumer, and a pop in any of them lets a waiting push through, without a
// further push or pop to help; in a ring of ten and in one of 64 blocks.
TEST(DataBuffer, LoneBlockAndLonePopReachAWaitingSideInEveryPhase)
{
    using Delay = std::chrono::microseconds;
    const Delay nap = DataBuffer::kNapTime;
    for (const std::size_t blockBytes : {std::size_t(1) << 20, std::size_t(512)})
        for (const Delay delay : {Delay(0), Delay(300), nap / 2, nap + Delay(10000)}) {
            SCOPED_TRACE(testing::Message() << blockBytes << " B, " << delay.count() << " us");
            DataBuffer ring;
            ring.setBlockSize(blockBytes);
            auto consumer = std::async(std::launch::async, [&] {
                DataBlock b;
                return ring.popInto(b) ? b.length : -1;
            });
            std::this_thread::sleep_for(delay);
            ASSERT_EQ(ring.pushData(bytesOf(1), 4, u"RX"), DataBuffer::PushResult::Queued);
            ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(consumer.get(), 4);

            for (std::uint32_t i = 0; i < ring.depth(); ++i)
                ring.pushData(bytesOf(static_cast<std::uint8_t>(i)), 4, u"RX");
            auto producer = std::async(std::launch::async, [&] { return ring.pushData(bytesOf(10), 4, u"RX"); });
            std::this_thread::sleep_for(delay);
            EXPECT_EQ(ring.popData().bytes, bytesOf(0));
            ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(producer.get(), DataBuffer::PushResult::Queued);
            EXPECT_EQ(ring.size(), ring.depth());
        }
}

// The moment a napping side goes to sleep until woken is the one where a wake-up call can be lost:
// blocks and pops that come just before, at and just after the end of the nap all get through, in
// a ring of ten and in one of 64 blocks.
TEST(DataBuffer, NothingIsLostAsAWaitingSideFallsAsleep)
{
    using Delay = std::chrono::microseconds;
    for (const std::size_t blockBytes : {std::size_t(1) << 20, std::size_t(512)}) {
        SCOPED_TRACE(blockBytes);
        DataBuffer ring;
        ring.setBlockSize(blockBytes);
        auto consumer = std::async(std::launch::async, [&] {
            DataBlock b;
            int count = 0;
            while (ring.popInto(b)) {
                ++count;
                if (count % 2 == 0) // every other block the consumer lags, so that the producer waits
                    std::this_thread::sleep_for(Delay(800 + (count * 37) % 500));
            }
            return count;
        });
        const int rounds = blockBytes == 512 ? 12 : 24;
        int pushed = 0;
        for (int round = 0; round < rounds; ++round) {
            // The ring runs dry, then one lone block comes as the consumer's nap ends: somewhat
            // before, at or after it, as the consumer starts its wait up to a lag after the last pop.
            for (int i = 0; i < 10000 && ring.size() != 0; ++i)
                std::this_thread::sleep_for(100us);
            std::this_thread::sleep_for(DataBuffer::kNapTime + Delay((round * 137) % 1500) - Delay(700));
            ASSERT_EQ(ring.pushData(bytesOf(1), 4, u"RX"), DataBuffer::PushResult::Queued);
            ++pushed;
            // Fill the ring, so that the producer waits on the lagging consumer.
            for (std::uint32_t i = 0; i <= ring.depth(); ++i, ++pushed)
                ASSERT_EQ(ring.pushData(bytesOf(2), 4, u"RX"), DataBuffer::PushResult::Queued);
        }
        EXPECT_EQ(drainAndStop(ring, consumer), pushed);
    }
}

// A stop ends a wait in every phase at once, on both sides.
TEST(DataBuffer, StopEndsWaitsInEveryPhase)
{
    using Delay = std::chrono::microseconds;
    for (const Delay delay : {Delay(0), Delay(300), Delay(60000)}) {
        SCOPED_TRACE(delay.count());
        DataBuffer empty;
        auto consumer = std::async(std::launch::async, [&] {
            DataBlock b;
            return empty.popInto(b);
        });
        DataBuffer full;
        for (std::uint8_t i = 0; i < DataBuffer::kSlots; ++i)
            full.pushData(bytesOf(i), 4, u"RX");
        auto producer = std::async(std::launch::async, [&] { return full.pushData(bytesOf(10), 4, u"RX"); });
        std::this_thread::sleep_for(delay);
        empty.setStopped(true);
        full.setStopped(true);
        ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(consumer.get());
        ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(producer.get(), DataBuffer::PushResult::Stopped);
        EXPECT_EQ(full.size(), DataBuffer::kSlots);
    }
}

// The read loop's steady state: it pushes its buffer and takes the one handed back for the next
// read. While both sides take turns at stalling (the ring fills up, runs dry, and each side naps
// and sleeps), every block arrives once and in order with its bytes, and the buffers handed back
// are big enough to read into, except while the first few are being made: a long transfer
// allocates no more buffers than can be in flight at once.
TEST(DataBuffer, SteadyTransferReusesItsBuffersThroughStallsOnBothSides)
{
    constexpr int kBlocks = 6000;
    constexpr std::size_t kSize = 4096;
    DataBuffer ring;
    auto consumer = std::async(std::launch::async, [&] {
        DataBlock b;
        int expected = 0;
        int wrong = 0;
        while (ring.popInto(b)) {
            const auto stamp = static_cast<std::uint8_t>(expected);
            if (b.length != static_cast<std::int32_t>(kSize) || b.tag != u"RX" || b.bytes.size() < kSize ||
                b.bytes.front() != stamp || b.bytes[kSize - 1] != stamp)
                ++wrong;
            ++expected;
            if (expected % 1000 == 500)
                std::this_thread::sleep_for(5ms); // the ring fills: the producer has to wait
            ring.recycle(std::move(b.bytes));
        }
        return std::make_pair(expected, wrong);
    });
    std::vector<std::uint8_t> buffer;
    int allocations = 0;
    for (int i = 0; i < kBlocks; ++i) {
        if (buffer.capacity() < kSize)
            ++allocations;
        buffer.resize(kSize);
        std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(i));
        ASSERT_EQ(ring.pushSwap(buffer, static_cast<std::int32_t>(kSize), u"RX"), DataBuffer::PushResult::Queued);
        if (i % 1000 == 0)
            std::this_thread::sleep_for(5ms); // the ring runs dry: the consumer has to wait
    }
    const auto [count, wrong] = drainAndStop(ring, consumer);
    EXPECT_EQ(count, kBlocks);
    EXPECT_EQ(wrong, 0);
    // One buffer per slot, the consumer's, the producer's and one on its way back.
    EXPECT_LE(allocations, static_cast<int>(DataBuffer::kSlots) + 3);
}

// The ring holds about 1 MiB of blocks, at least ten and at most 64 of them: a push into a ring
// that holds its depth waits, one more pop lets it through.
TEST(DataBuffer, DepthFollowsTheBlockSize)
{
    struct Case {
        std::size_t blockBytes;
        std::uint32_t depth;
    };
    const Case cases[] = {
        {0, 64},        {1, 64},        {512, 64},       {16 << 10, 64}, {(16 << 10) + 1, 63},
        {32 << 10, 32}, {64 << 10, 16}, {100 << 10, 10}, {1 << 20, 10},  {16 << 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockBytes);
        EXPECT_EQ(DataBuffer::depthFor(c.blockBytes), c.depth);
        DataBuffer ring;
        EXPECT_EQ(ring.depth(), DataBuffer::kSlots);
        ring.setBlockSize(c.blockBytes);
        ASSERT_EQ(ring.depth(), c.depth);
        const std::uint8_t byte = 0;
        for (std::uint32_t i = 0; i < c.depth; ++i)
            ASSERT_EQ(ring.pushCopy(&byte, 1, u"RX"), DataBuffer::PushResult::Queued);
        EXPECT_EQ(ring.size(), c.depth);
        auto producer = std::async(std::launch::async, [&] { return ring.pushCopy(&byte, 1, u"RX"); });
        EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
        EXPECT_EQ(ring.size(), c.depth);
        ring.popData();
        ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(producer.get(), DataBuffer::PushResult::Queued);
        EXPECT_EQ(ring.size(), c.depth);
    }
}

// A steady transfer of small blocks with every slot of the deep ring in use (the consumer stalls
// until the ring is full, again and again), over runs whose depth changes between them as the
// engines restart a ring: every block arrives once, in order, with its bytes, and the buffers
// handed back stay within what can be in flight.
TEST(DataBuffer, SteadyTransferUsesEverySlotOfADeepRing)
{
    DataBuffer ring;
    std::vector<std::uint8_t> buffer;
    int allocations = 0;
    for (const std::size_t size : {std::size_t(512), std::size_t(100) << 10, std::size_t(2048)}) {
        SCOPED_TRACE(size);
        ring.setStopped(true);
        ring.clear();
        ring.setBlockSize(size);
        ring.setStopped(false);
        const std::uint32_t depth = ring.depth();
        const int blocks = static_cast<int>(depth) * 40 + 7;
        std::atomic<std::uint32_t> fullest{0};
        auto consumer = std::async(std::launch::async, [&] {
            DataBlock b;
            int expected = 0;
            int wrong = 0;
            for (;;) {
                if (expected % static_cast<int>(depth) == 0) {
                    // Wait until every slot is in use (or the producer has pushed its last block).
                    for (int i = 0;
                         i < 10000 && ring.size() < depth && expected + static_cast<int>(ring.size()) < blocks; ++i)
                        std::this_thread::sleep_for(100us);
                    fullest = std::max(fullest.load(), ring.size());
                }
                if (!ring.popInto(b))
                    break;
                const auto stamp = static_cast<std::uint8_t>(expected * 7);
                if (b.length != static_cast<std::int32_t>(size) || b.bytes.size() < size || b.bytes.front() != stamp ||
                    b.bytes[size - 1] != stamp)
                    ++wrong;
                ++expected;
            }
            return std::make_pair(expected, wrong);
        });
        const int before = allocations;
        for (int i = 0; i < blocks; ++i) {
            if (buffer.capacity() < size)
                ++allocations;
            buffer.resize(size);
            std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(i * 7));
            ASSERT_EQ(ring.pushSwap(buffer, static_cast<std::int32_t>(size), u"RX"), DataBuffer::PushResult::Queued);
        }
        const auto [count, wrong] = drainAndStop(ring, consumer);
        EXPECT_EQ(count, blocks);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(fullest.load(), depth);
        // One buffer per slot, the consumer's, the producer's and one on its way back.
        EXPECT_LE(allocations - before, static_cast<int>(depth) + 3);
    }
}

// A run's end reaches a consumer that has just begun a long nap at once, and so does a stop: the
// engine's writer then writes out what it kept back instead of waiting for the nap to end.
TEST(DataBuffer, RunEndAndStopWakeANappingConsumerAtOnce)
{
    const struct {
        const char* name;
        std::function<void(DataBuffer&)> end;
    } cases[] = {
        {"run end",
         [](DataBuffer& ring) { ASSERT_EQ(ring.pushData({}, 0, kRunEndTag), DataBuffer::PushResult::Queued); }},
        {"stop", [](DataBuffer& ring) { ring.setStopped(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer ring;
        ring.setNapTime(10s);
        auto consumer = std::async(std::launch::async, [&] {
            DataBlock b;
            return ring.popInto(b) ? b.tag : u"stopped";
        });
        for (int i = 0; i < 60000 && !ring.consumerAsleep(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(ring.consumerAsleep());
        c.end(ring);
        // Woken, the consumer is there in microseconds; the bound only guards against a wait for
        // the whole nap.
        EXPECT_EQ(consumer.wait_for(1s), std::future_status::ready);
        ring.setStopped(true);
        EXPECT_EQ(consumer.get(), c.name == std::string("stop") ? u"stopped" : kRunEndTag);
    }
}

// A link that brings a block every millisecond or so (a small read on a USB 2.0 link): the consumer
// sleeps through several blocks at a time instead of waking for each one, for every wake-up costs
// about as much CPU as a read. Its run's end still reaches it, and every block arrives in order.
TEST(DataBuffer, ConsumerOfAPacedLinkSleepsThroughSeveralBlocksAtATime)
{
    for (const std::size_t blockBytes : {std::size_t(16) << 10, std::size_t(64) << 10}) {
        SCOPED_TRACE(blockBytes);
        DataBuffer ring;
        ring.setBlockSize(blockBytes);
        constexpr int kBlocks = 120;
        auto consumer = std::async(std::launch::async, [&] {
            DataBlock b;
            int expected = 0;
            while (ring.popInto(b) && b.tag != kRunEndTag) {
                if (b.bytes != bytesOf(static_cast<std::uint8_t>(expected)))
                    return -1;
                ++expected;
            }
            return expected;
        });
        std::this_thread::sleep_for(5ms); // the consumer waits for the first block
        const std::uint64_t sleepsBefore = ring.consumerSleeps();
        for (int i = 0; i < kBlocks; ++i) {
            std::this_thread::sleep_for(1ms);
            ASSERT_EQ(ring.pushData(bytesOf(static_cast<std::uint8_t>(i)), 4, u"RX"), DataBuffer::PushResult::Queued);
        }
        ASSERT_EQ(ring.pushData({}, 0, kRunEndTag), DataBuffer::PushResult::Queued);
        ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(consumer.get(), kBlocks);
        // A consumer that woke at least every other block would have slept 60 times or more.
        EXPECT_LE(ring.consumerSleeps() - sleepsBefore, std::uint64_t{kBlocks / 6});
        ring.setStopped(true);
    }
}

} // namespace
} // namespace valkyn
