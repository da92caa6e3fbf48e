// Behaviours of emulated devices that tests elsewhere build on, and the defensive walk over
// configuration descriptors that come from devices.
#include "platform/sys/last_error.h"
#include "platform/usb/config_walk.h"
#include "platform/usb/kx790.h"
#include "usb_test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;

class EmulatedDeviceTest : public EmulatedBusTest {
protected:
    std::shared_ptr<EmulatedDevice> plugPair(const std::string& sysName,
                                             std::map<std::uint8_t, std::string> drivers = {})
    {
        EmulatedDeviceSpec s;
        s.sysName = sysName;
        s.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7920, 0xFF, 0, 0, 0);
        s.configDescriptor =
            emu::configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 64}, {0x81, TransferType::Bulk, 64}}}});
        s.languages.clear();
        s.kernelDrivers = std::move(drivers);
        auto d = bus->plug(std::move(s));
        DeviceSetup::instance().refresh();
        return d;
    }
};

TEST_F(EmulatedDeviceTest, SourceAndSinkEndpoints)
{
    auto d = plugPair("1-5");
    std::uint8_t counter = 0;
    d->source(0x81, [&](std::size_t mps) {
        std::vector<std::uint8_t> p(mps);
        for (auto& b : p)
            b = counter++;
        return p;
    });
    d->sink(0x01, 16);
    const Handle h = openBySysName("1-5");
    ASSERT_NE(h, kInvalidHandle);
    std::vector<std::uint8_t> buf(200);
    std::uint32_t n = 200;
    ASSERT_EQ(KX790ReadEndP(h, 1, buf.data(), &n), 1);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(buf[199], 199);
    n = 100; // the rest of the fourth packet comes first
    ASSERT_EQ(KX790ReadEndP(h, 1, buf.data(), &n), 1);
    EXPECT_EQ(n, 56u);
    EXPECT_EQ(buf[0], 200);
    const auto data = pattern(100);
    n = 100;
    ASSERT_EQ(KX790WriteEndP(h, 1, data.data(), &n), 1);
    EXPECT_EQ(d->sunkTotal(0x01), 100u);
    EXPECT_EQ(d->sunk(0x01), std::vector<std::uint8_t>(data.end() - 16, data.end()));
    UsbStack::instance().close(h);
}

TEST_F(EmulatedDeviceTest, BandwidthCapDeliversEverythingAndAnAbortEndsTheWait)
{
    auto d = plugPair("1-5");
    d->loopback(0x01, 0x81);
    d->setBandwidthCap(2); // two bytes per second: the packet takes 32 s, within its time-out
    const Handle h = openBySysName("1-5");
    ASSERT_NE(h, kInvalidHandle);
    ASSERT_EQ(KX790SetTimeoutEx(h, 60000, 60000, 60000, 60000), 1);
    auto writer = std::async(std::launch::async, [&] {
        const auto data = pattern(64);
        std::uint32_t n = 64;
        const auto r = KX790WriteEndP(h, 1, data.data(), &n);
        return std::make_pair(r, n);
    });
    for (int i = 0; i < 3000 && writer.wait_for(10ms) != std::future_status::ready; ++i)
        KX790AbortEndPWrite(h, 1);
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    // The bytes had moved before the pacing wait: the write counts them.
    EXPECT_EQ(writer.get(), std::make_pair(1, 64u));
    d->setBandwidthCap(0);
    std::vector<std::uint8_t> buf(64);
    std::uint32_t n = 64;
    ASSERT_EQ(KX790ReadEndP(h, 1, buf.data(), &n), 1);
    EXPECT_EQ(buf, pattern(64));
    UsbStack::instance().close(h);
}

// On a link with a turnaround, an abort ends a transfer whose data are on their way at once, and
// its completion is not held back until the rest would have gone: a program that exits cancels
// what is in flight and need not wait for it. A direct and a submitted write to the stream
// device's sink, which would take a minute on this link.
TEST_F(EmulatedDeviceTest, AnAbortEndsAPacedTransferAndItsCompletionAtOnce)
{
    EmulatedBus::StreamLink link;
    link.linkBytesPerSecond = 1024;
    link.sourceBytesPerSecond = 1024;
    auto d = bus->addStreamDevice(link, "1-6");
    std::unique_ptr<UsbSession> session;
    ASSERT_EQ(bus->open("1-6", {}, session), UsbError::Success);
    for (const bool submitted : {false, true}) {
        SCOPED_TRACE(submitted ? "submitted" : "direct");
        const std::uint64_t before = d->sunkTotal(0x01);
        std::vector<std::uint8_t> data(64u << 10, 0x5A);
        TransferRequest rq;
        rq.endpointAddress = 0x01;
        rq.buffer = data.data();
        rq.length = data.size();
        rq.timeout = 120s;
        std::promise<UsbError> ended;
        std::thread direct;
        if (submitted)
            ASSERT_EQ(session->submit(rq, [&](UsbError e) { ended.set_value(e); }), UsbError::Success);
        else
            direct = std::thread([&] { ended.set_value(session->transfer(rq)); });
        // The sink has taken the bytes: the link is carrying them now.
        for (int i = 0; i < 30000 && d->sunkTotal(0x01) == before; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(d->sunkTotal(0x01), before + data.size());
        session->abort(0x01);
        auto end = ended.get_future();
        // The bound only guards against an end that comes with the link's 64 s.
        EXPECT_EQ(end.wait_for(20s), std::future_status::ready);
        if (direct.joinable())
            direct.join();
        end.wait();
    }
}

// An abort of a paced transfer frees the link at once: what follows goes at the link's rate, not
// after the time the rest of the cancelled transfer would have taken. At 100 KiB/s 1 KiB takes
// 10 ms, 64 KiB 640 ms.
TEST_F(EmulatedDeviceTest, AnAbortOfAPacedTransferFreesTheLinkAtOnce)
{
    constexpr std::size_t kLong = 64u << 10, kShort = 1024;
    constexpr std::uint64_t kRate = 100u << 10;
    auto d = plugPair("1-5");
    d->sink(0x01, 0);
    d->setBandwidthCap(kRate);
    std::unique_ptr<UsbSession> session;
    ASSERT_EQ(bus->open("1-5", {}, session), UsbError::Success);
    std::vector<std::uint8_t> data(kLong, 0x5A);
    const auto write = [&](std::size_t length) {
        TransferRequest rq;
        rq.endpointAddress = 0x01;
        rq.buffer = data.data();
        rq.length = length;
        rq.timeout = 60s;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(session->transfer(rq), UsbError::Success); // the bytes moved before the pacing wait
        return std::chrono::steady_clock::now() - t0;
    };
    const auto alone = write(kShort);
    const std::uint64_t before = d->sunkTotal(0x01);
    auto cancelled = std::async(std::launch::async, [&] { return write(kLong); });
    // The sink has taken the bytes: the link is carrying them now.
    for (int i = 0; i < 30000 && d->sunkTotal(0x01) == before; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(d->sunkTotal(0x01), before + kLong);
    session->abort(0x01);
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    const auto after = write(kShort);
    // Half the long transfer's time: a link still busy with its rest would take all of it.
    EXPECT_LT(after, std::chrono::milliseconds(1000 * kLong / kRate / 2))
        << "alone " << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms, after the abort "
        << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
}

// A transfer keeps a bus's time. One whose data the cap cannot carry by its time-out ends then by
// it, with the whole packets that went by then (what a read did not take stays at the device);
// one whose data are through just in time succeeds with every byte, although its turnaround ends
// after the time-out. At 100 KiB/s the 10 ms of the time-out carry 1,024 B (16 packets of 64),
// 64 KiB would take 640 ms and 900 B take 8.8 ms. Directly and submitted alike.
TEST_F(EmulatedDeviceTest, ATransferEndsByItsTimeOutWithWhatTheLinkCarriedByThen)
{
    using Clock = std::chrono::steady_clock;
    constexpr std::uint64_t kRate = 100u << 10;
    constexpr auto kTimeout = 10ms;
    constexpr std::size_t kPacket = 64;
    struct Case {
        const char* name;
        std::uint8_t address;
        std::size_t length;
        std::chrono::microseconds turnaround; // zero: none set
        UsbError result;
        std::size_t most;          // bytes that may have gone
        Clock::duration notBefore; // the end comes no earlier
    };
    const Case cases[] = {
        {"write cut", 0x01, 64u << 10, 0us, UsbError::Timeout, 1024, kTimeout},
        {"read cut", 0x81, 64u << 10, 0us, UsbError::Timeout, 1024, kTimeout},
        {"write in time", 0x01, 900, 10ms, UsbError::Success, 900, 18ms},
        {"read in time", 0x81, 900, 10ms, UsbError::Success, 900, 18ms},
    };
    const auto data = pattern(64u << 10);
    for (const Case& c : cases) {
        for (const bool submitted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (submitted ? ", submitted" : ", direct"));
            const bool in = (c.address & 0x80) != 0;
            auto d = plugPair("1-5");
            d->sink(0x01);
            if (in) {
                std::vector<std::vector<std::uint8_t>> packets;
                for (std::size_t at = 0; at < c.length; at += kPacket)
                    packets.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                         data.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPacket, c.length)));
                d->queueIn(0x81, std::move(packets));
            }
            d->setBandwidthCap(kRate);
            if (c.turnaround.count() > 0)
                d->setTurnaround(c.turnaround);
            std::unique_ptr<UsbSession> session;
            ASSERT_EQ(bus->open("1-5", {}, session), UsbError::Success);
            std::vector<std::uint8_t> buffer(c.length);
            if (!in)
                std::copy_n(data.begin(), c.length, buffer.begin());
            TransferRequest rq;
            rq.endpointAddress = c.address;
            rq.buffer = buffer.data();
            rq.length = c.length;
            rq.timeout = kTimeout;
            const auto t0 = Clock::now();
            UsbError e = UsbError::Io;
            if (submitted) {
                std::promise<UsbError> ended;
                auto end = ended.get_future();
                ASSERT_EQ(session->submit(rq, [&](UsbError r) { ended.set_value(r); }), UsbError::Success);
                ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
                e = end.get();
            } else {
                e = session->transfer(rq);
            }
            const auto took = Clock::now() - t0;
            std::cout << "[ figures  ] " << c.name << (submitted ? ", submitted: " : ", direct: ") << rq.transferred
                      << " B after " << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
            EXPECT_EQ(e, c.result);
            if (c.result == UsbError::Success)
                EXPECT_EQ(rq.transferred, c.length);
            EXPECT_LE(rq.transferred, c.most);
            EXPECT_TRUE(rq.transferred % kPacket == 0 || rq.transferred == c.length) << rq.transferred;
            EXPECT_GE(took, c.notBefore);
            // The device has what went, and (IN) still holds the rest.
            if (in) {
                EXPECT_EQ(d->pendingIn(0x81), c.length - rq.transferred);
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(rq.transferred),
                                       data.begin()));
            } else {
                EXPECT_EQ(d->sunkTotal(0x01), rq.transferred);
            }
        }
    }
}

TEST_F(EmulatedDeviceTest, AnInterfaceBoundToAKernelDriverCannotBeClaimed)
{
    plugPair("1-6", {{0, "somedriver"}});
    std::unique_ptr<UsbSession> session;
    const std::uint8_t iface = 0;
    EXPECT_EQ(bus->open("1-6", std::span(&iface, 1), session), UsbError::Busy);
    EXPECT_EQ(bus->open("9-9", {}, session), UsbError::NotFound);
    EXPECT_EQ(bus->detachKernelDriver("1-6", 0), UsbError::Success);
    EXPECT_EQ(bus->detachKernelDriver("1-6", 0), UsbError::NotFound);
    ASSERT_EQ(bus->open("1-6", std::span(&iface, 1), session), UsbError::Success);
    EXPECT_EQ(bus->attachKernelDriver("1-6", 0), UsbError::Busy); // still claimed
    session.reset();
    EXPECT_EQ(bus->attachKernelDriver("1-6", 0), UsbError::Success);
    EXPECT_EQ(bus->device("1-6")->kernelDriver(0), "somedriver");
}

TEST_F(EmulatedDeviceTest, DeviceWithoutStringsStallsStringRequests)
{
    plugPair("1-7");
    std::vector<std::uint8_t> out;
    EXPECT_EQ(bus->stringDescriptor("1-7", 0, 0, out), UsbError::Pipe);
    EXPECT_EQ(bus->stringDescriptor("1-1", 0, 0, out), UsbError::Success);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
}

TEST(ConfigWalk, MalformedDescriptorsEndTheWalkSafely)
{
    const std::vector<std::uint8_t> good =
        emu::configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 512}, {0x81, TransferType::Bulk, 512}}},
                               {1, 0xFF, {{0x82, TransferType::Interrupt, 64, 4}}}},
                              {{0, 2}});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t interfaces;
        std::size_t endpoints; // of all interfaces
    };
    auto cut = [&](std::size_t n) {
        return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto withZeroLength = good;
    withZeroLength[9 + 8 + 9] = 0; // first endpoint's length byte
    auto endpointFirst = std::vector<std::uint8_t>{9, 2, 16, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 2, 0, 2, 0};
    auto claimsTooMuch = good;
    claimsTooMuch[9 + 8] = 200; // interface descriptor claims more bytes than remain
    const Case cases[] = {
        {"whole", good, 2, 3},
        {"empty", {}, 0, 0},
        {"header only", cut(9), 0, 0},
        {"cut inside an endpoint", cut(9 + 8 + 9 + 7 + 3), 1, 1},
        {"zero length byte", withZeroLength, 1, 0},
        {"endpoint before any interface", endpointFirst, 0, 0},
        {"descriptor runs past the end", claimsTooMuch, 0, 0},
        {"not a configuration", std::vector<std::uint8_t>{9, 4, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto w = walkConfig(c.bytes);
        std::size_t eps = 0;
        for (const auto& i : w.interfaces)
            eps += i.endpoints.size();
        EXPECT_EQ(w.interfaces.size(), c.interfaces) << c.name;
        EXPECT_EQ(eps, c.endpoints) << c.name;
    }
    const auto w = walkConfig(good);
    ASSERT_EQ(w.associations.size(), 1u);
    EXPECT_EQ(functionInterfaces(w, 0), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(functionFirstInterfaces(w), (std::vector<std::uint8_t>{0}));
}

TEST(ConfigWalk, RandomBytesNeverCrashTheFacade)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> bytes(rng() % 80);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        if (bytes.size() > 3 && round % 2) {
            bytes[1] = 2;
            bytes[2] = static_cast<std::uint8_t>(bytes.size());
            bytes[3] = 0;
        }
        const auto w = walkConfig(bytes);
        for (const auto& i : w.interfaces)
            EXPECT_LE(i.endpoints.size(), bytes.size() / 7);
        (void)functionFirstInterfaces(w);
        std::vector<std::uint8_t> dd(18, 0);
        (void)isComposite(dd, w);
    }
}

} // namespace
} // namespace valkyn::usb::test
