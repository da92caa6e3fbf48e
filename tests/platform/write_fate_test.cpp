// What a write says of its bytes when it returns, and the first direct write after the buffering
// was switched off, on the emulated bus.
#include "platform/sys/last_error.h"
#include "platform/usb/buffered_transfers.h"
#include "platform/usb/kx790.h"
#include "usb_test_support.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WriteFateTest : public EmulatedBusTest {
protected:
    void SetUp() override
    {
        EmulatedBusTest::SetUp();
        handle = openBySysName("1-1");
        ASSERT_NE(handle, kInvalidHandle);
        ASSERT_EQ(KX790SetTimeoutEx(handle, 500, 500, 500, 500), 1);
        dev = bus->device("1-1");
        dev->sink(0x01, 0);
    }
    void TearDown() override
    {
        UsbStack::instance().close(handle);
        EmulatedBusTest::TearDown();
    }
    // A write through the driver with its answer: 1 or 0, and the ticket of a queued one.
    int write(const std::vector<std::uint8_t>& data, WriteTicket& ticket, std::uint32_t& n)
    {
        n = static_cast<std::uint32_t>(data.size());
        ticket.reset(); // a queued one may not have ended yet: nothing is handed in for reuse
        return KX790WriteEndPQueued(handle, 1, data.data(), &n, KX790AbortCount(handle, 1, 0), &ticket);
    }
    static bool eventually(const std::function<bool()>& f)
    {
        for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms))
            if (f())
                return true;
        return f();
    }

    Handle handle = kInvalidHandle;
    std::shared_ptr<EmulatedDevice> dev;
};

TEST_F(WriteFateTest, AWriteSaysWhetherItsBytesWentOrWereQueuedWhateverTheBoxSaysAfterwards)
{
    const auto data = pattern(512);
    WriteTicket ticket;
    std::uint32_t n = 0;
    // Direct: gone when it returns, no ticket.
    ASSERT_EQ(write(data, ticket, n), 1);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(ticket, nullptr);
    EXPECT_EQ(dev->sunkTotal(0x01), 512u);

    // Queued behind held submissions: a ticket that has not ended, and stays so after a switch-off.
    dev->holdSubmitted(0x01);
    KX790SetBufDownload(handle, 1);
    ASSERT_EQ(write(data, ticket, n), 1);
    ASSERT_NE(ticket, nullptr);
    EXPECT_EQ(ticket->length, 512u);
    KX790SetBufDownload(handle, 0);
    EXPECT_FALSE(ticket->ended.load());
    dev->releaseSubmitted(0x01);
    ASSERT_TRUE(eventually([&] { return ticket->ended.load(); }));
    EXPECT_EQ(ticket->went, 512u);
    EXPECT_EQ(ticket->result, UsbError::Success);

    // Queued, then cancelled by a reset: the ticket says none of it went.
    dev->holdSubmitted(0x01);
    KX790SetBufDownload(handle, 1);
    ASSERT_EQ(write(data, ticket, n), 1);
    ASSERT_NE(ticket, nullptr);
    KX790SetBufDownload(handle, 0);
    ASSERT_EQ(KX790ResetDevice(handle), 1);
    ASSERT_TRUE(ticket->ended.load()); // a reset returns once what it cancelled has ended
    EXPECT_EQ(ticket->went, 0u);
    EXPECT_EQ(ticket->result, UsbError::Cancelled);
    dev->releaseSubmitted(0x01);
    EXPECT_EQ(dev->sunkTotal(0x01), 1024u);

    // Queued, and the device never takes it: the queue's own time-out is the ticket's result.
    dev->holdSubmitted(0x01);
    KX790SetBufDownload(handle, 1);
    ASSERT_EQ(write(data, ticket, n), 1);
    ASSERT_NE(ticket, nullptr);
    ASSERT_TRUE(eventually([&] { return ticket->ended.load(); }));
    EXPECT_EQ(ticket->went, 0u);
    EXPECT_EQ(ticket->result, UsbError::Timeout);
    dev->releaseSubmitted(0x01);
}

// A device that takes 1 MB/s, a megabyte queued, the box unticked, one more write: the write waits
// for the queue to go and then has its own time-out, as a direct write behind the queue would.
TEST_F(WriteFateTest, TheFirstDirectWriteAfterASwitchOffHasItsTimeOutFromWhenTheDeviceCanTakeIt)
{
    dev->setBandwidthCap(1'000'000);
    KX790SetBufDownload(handle, 1);
    constexpr std::size_t kWrite = 64 * 1024;
    const auto data = pattern(kWrite);
    WriteTicket ticket;
    std::uint32_t n = 0;
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(write(data, ticket, n), 1) << sys::lastError();
    KX790SetBufDownload(handle, 0);
    const auto since = Clock::now();
    const int afterQueue = write(data, ticket, n);
    const auto afterQueueTook = Clock::now() - since;
    const int error = afterQueue ? 0 : sys::lastError();
    const auto direct = Clock::now();
    std::uint32_t m = 0;
    ASSERT_EQ(write(data, ticket, m), 1);
    const auto directTook = Clock::now() - direct;
    std::cout << "[ figures  ] after the switch-off: result " << afterQueue << " (errno " << error << ") after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(afterQueueTook).count()
              << " ms; direct: " << std::chrono::duration_cast<std::chrono::milliseconds>(directTook).count()
              << " ms\n";
    EXPECT_EQ(afterQueue, 1) << "errno " << error;
    EXPECT_EQ(n, kWrite);
    EXPECT_EQ(ticket, nullptr);
    EXPECT_EQ(UsbStack::instance().find(handle)->downloadCounts(1).notSent, 0u);
    EXPECT_EQ(dev->sunkTotal(0x01), 18 * kWrite);
}

} // namespace
} // namespace valkyn::usb::test
