// Transfers submitted ahead on the emulated bus (UsbSession::submit), the way the buffered upload
// and download keep them: they end in the order they were submitted, also while each completion
// submits the next one and the records of ended transfers are reused; an abort, an unplug and the
// session's end finish every one still queued; bytes that moved before a failure are counted.
#include "usb_test_support.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;

// IN transfers on the loopback's bulk IN endpoint, each with a buffer of its own; completions are
// recorded in the order they come.
class Submitted {
public:
    Submitted(UsbSession& session, std::size_t count, std::size_t length, std::chrono::milliseconds timeout)
        : session_(session), slots_(count)
    {
        for (auto& s : slots_) {
            s.data.assign(length, 0);
            s.request.endpointAddress = 0x81;
            s.request.buffer = s.data.data();
            s.request.length = length;
            s.request.timeout = timeout;
        }
    }
    // Submits every slot; a slot whose completion comes while `rounds` are left submits itself again.
    void submitAll(int rounds = 1)
    {
        rounds_ = rounds;
        for (std::size_t i = 0; i < slots_.size(); ++i)
            ASSERT_EQ(submit(i), UsbError::Success);
    }
    struct End {
        std::size_t slot;
        UsbError result;
        std::size_t transferred;
        std::uint8_t first;
        bool operator==(const End&) const = default;
    };
    // Waits until `n` completions have come (the bound only guards against one that never comes).
    std::vector<End> waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return ends_.size() >= n; })) << ends_.size() << " of " << n;
        return ends_;
    }

private:
    struct Slot {
        std::vector<std::uint8_t> data;
        TransferRequest request;
        int round = 0;
    };
    UsbError submit(std::size_t i)
    {
        return session_.submit(slots_[i].request, [this, i](UsbError e) { completed(i, e); });
    }
    void completed(std::size_t i, UsbError e)
    {
        Slot& s = slots_[i];
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            ends_.push_back({i, e, s.request.transferred, s.request.transferred ? s.data[0] : std::uint8_t{0}});
            again = e == UsbError::Success && ++s.round < rounds_;
            changed_.notify_all();
        }
        if (again) {
            EXPECT_EQ(submit(i), UsbError::Success);
        }
    }
    UsbSession& session_;
    std::vector<Slot> slots_;
    int rounds_ = 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<End> ends_;
};

class EmulatedSubmitTest : public EmulatedBusTest {
protected:
    void SetUp() override
    {
        EmulatedBusTest::SetUp();
        device = bus->device("1-1");
        ASSERT_EQ(bus->open("1-1", {}, session), UsbError::Success);
    }
    // One packet of the loopback per call, its first byte numbering it.
    void writePacket(std::uint8_t number, std::size_t length = 512)
    {
        std::vector<std::uint8_t> p(length, 0xEE);
        p[0] = number;
        TransferRequest w;
        w.endpointAddress = 0x01;
        w.buffer = p.data();
        w.length = p.size();
        ASSERT_EQ(session->transfer(w), UsbError::Success);
    }
    std::shared_ptr<EmulatedDevice> device;
    std::unique_ptr<UsbSession> session;
};

// Four transfers in flight, each resubmitted from its completion for five rounds: twenty packets
// arrive in the order they were written, each in the transfer that was queued first.
TEST_F(EmulatedSubmitTest, CompletionsKeepTheOrderOfSubmissionWhileEachSubmitsAgain)
{
    Submitted in(*session, 4, 512, 5000ms);
    in.submitAll(5);
    for (std::uint8_t n = 0; n < 20; ++n)
        writePacket(n);
    const auto ends = in.waitFor(20);
    ASSERT_EQ(ends.size(), 20u);
    for (std::size_t k = 0; k < ends.size(); ++k) {
        EXPECT_EQ(ends[k], (Submitted::End{k % 4, UsbError::Success, 512, static_cast<std::uint8_t>(k)})) << k;
    }
}

// Every way of ending what is queued ends each transfer once, in order, with its error; the
// session's end waits for the completions, so nothing calls into a freed request.
TEST_F(EmulatedSubmitTest, AbortUnplugAndTheSessionsEndFinishEveryQueuedTransfer)
{
    struct Case {
        const char* name;
        std::function<void()> end;
        UsbError result;
    };
    const Case cases[] = {
        {"abort", [this] { session->abort(0x81); }, UsbError::Cancelled},
        {"unplug", [this] { bus->unplug("1-1"); }, UsbError::NoDevice},
        {"session end", [this] { session.reset(); }, UsbError::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!device->plugged())
            bus->replug(device);
        ASSERT_EQ(bus->open("1-1", {}, session), UsbError::Success);
        auto in = std::make_unique<Submitted>(*session, 6, 512, 60000ms);
        in->submitAll();
        c.end();
        const auto ends = in->waitFor(6);
        ASSERT_EQ(ends.size(), 6u);
        for (std::size_t k = 0; k < ends.size(); ++k)
            EXPECT_EQ(ends[k], (Submitted::End{k, c.result, 0, 0})) << k;
        session.reset();
    }
}

// A transfer that brought a full packet and then met its time-out counts the packet; the next one
// in the queue still gets the packet written after.
TEST_F(EmulatedSubmitTest, BytesBeforeATimeOutAreCounted)
{
    writePacket(7);
    Submitted in(*session, 1, 1024, 50ms);
    in.submitAll();
    const auto ends = in.waitFor(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], (Submitted::End{0, UsbError::Timeout, 512, 7}));
}

} // namespace
} // namespace valkyn::usb::test
