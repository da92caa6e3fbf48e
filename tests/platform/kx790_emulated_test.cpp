// The driver library over the emulated bus, beyond what every backend does alike
// (backend_contract_test.cpp): transfers, time-outs, aborts, stale handles, control requests and
// endpoint resets.
#include "platform/sys/last_error.h"
#include "platform/usb/kx790.h"
#include "usb_test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;

class Kx790Test : public EmulatedBusTest {
protected:
    void SetUp() override
    {
        EmulatedBusTest::SetUp();
        handle = openBySysName("1-1");
        ASSERT_NE(handle, kInvalidHandle);
        ASSERT_EQ(KX790SetTimeoutEx(handle, 200, 200, 200, 200), 1);
    }
    void TearDown() override
    {
        UsbStack::instance().close(handle);
        EmulatedBusTest::TearDown();
    }
    std::vector<std::uint8_t> readAll(std::uint8_t ep, std::size_t total, std::uint32_t chunk)
    {
        std::vector<std::uint8_t> got;
        for (int guard = 0; got.size() < total && guard < 100000; ++guard) {
            std::vector<std::uint8_t> buf(chunk);
            std::uint32_t n = chunk;
            if (!KX790ReadEndP(handle, ep, buf.data(), &n))
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        return got;
    }
    Handle handle = kInvalidHandle;
};

TEST_F(Kx790Test, InterruptLoopbackCarriesTheBytes)
{
    for (std::size_t size :
         {std::size_t{1}, std::size_t{64}, std::size_t{512}, std::size_t{16384}, std::size_t{1000}}) {
        const auto data = pattern(size, 2);
        std::uint32_t n = static_cast<std::uint32_t>(size);
        ASSERT_EQ(KX790WriteEndP(handle, 2, data.data(), &n), 1) << size;
        EXPECT_EQ(n, size);
        EXPECT_EQ(readAll(2, size, static_cast<std::uint32_t>(size)), data) << size;
    }
}

TEST_F(Kx790Test, ReadLengthThatIsNoMultipleOfThePacketSizeLosesNothing)
{
    const auto data = pattern(4096);
    std::uint32_t n = 4096;
    ASSERT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 1);
    // 300-byte reads of 512-byte packets: the rest of each packet comes with the next read.
    EXPECT_EQ(readAll(1, 4096, 300), data);
}

TEST_F(Kx790Test, TimeOutKeepsTheBytesThatArrived)
{
    auto dev = bus->device("1-1");
    dev->queueIn(0x81, {pattern(512), pattern(512, 9)}); // two full packets, no end of transfer
    std::vector<std::uint8_t> buf(4096);
    std::uint32_t n = 4096;
    EXPECT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 1);
    ASSERT_EQ(n, 1024u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, pattern(512).begin()));
    // Nothing queued: the read fails with a time-out and a count of 0.
    n = 4096;
    EXPECT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sys::lastError(), ETIMEDOUT);
}

TEST_F(Kx790Test, ShortAndZeroLengthPacketsEndARead)
{
    auto dev = bus->device("1-1");
    dev->queueIn(0x81, {pattern(512), pattern(10), {}, pattern(512)});
    std::vector<std::uint8_t> buf(2048);
    std::uint32_t n = 2048;
    ASSERT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 1);
    EXPECT_EQ(n, 522u);
    n = 2048;
    ASSERT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 1);
    EXPECT_EQ(n, 0u); // the zero-length packet
    n = 2048;
    ASSERT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 1);
    EXPECT_EQ(n, 512u);
}

TEST_F(Kx790Test, ZeroTimeOutIsAFiniteWait)
{
    ASSERT_EQ(KX790SetTimeoutEx(handle, 0, 0, 0, 0), 1);
    auto reader = readLater(handle, 1);
    // Generous deadline: the read must end by itself, well before "for ever".
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    const auto [r, err] = reader.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, ETIMEDOUT);
}

TEST_F(Kx790Test, AbortEndsAPendingWriteOnly)
{
    ASSERT_EQ(KX790SetTimeoutEx(handle, 60000, 60000, 60000, 60000), 1);
    bus->device("1-1")->blockOut(0x01);
    auto writer = std::async(std::launch::async, [&] {
        const auto data = pattern(512);
        std::uint32_t n = 512;
        const auto r = KX790WriteEndP(handle, 1, data.data(), &n);
        return std::make_pair(r, sys::lastError());
    });
    for (int i = 0; i < 3000 && writer.wait_for(10ms) != std::future_status::ready; ++i) {
        ASSERT_EQ(KX790AbortEndPRead(handle, 1), 1); // the IN side: no effect on the write
        ASSERT_EQ(KX790AbortEndPWrite(handle, 1), 1);
    }
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(writer.get(), std::make_pair(0, ECANCELED));
}

TEST_F(Kx790Test, UnplugDuringAReadFailsItAndTheHandleStaysDead)
{
    ASSERT_EQ(KX790SetTimeoutEx(handle, 60000, 60000, 60000, 60000), 1);
    auto reader = readLater(handle, 1);
    auto dev = bus->device("1-1");
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(bus->unplug("1-1"));
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::make_pair(0, ENODEV));
    // Replugged: the old handle does not reach the new device.
    bus->replug(dev);
    const auto data = pattern(8);
    std::uint32_t n = 8;
    EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), ENODEV);
    // Opening it again, while the old handle is still open, reaches the device that came back.
    const Handle fresh = openBySysName("1-1");
    ASSERT_NE(fresh, kInvalidHandle);
    n = 8;
    EXPECT_EQ(KX790WriteEndP(fresh, 1, data.data(), &n), 1);
    UsbStack::instance().close(fresh);
}

TEST_F(Kx790Test, ClosedHandleIsStaleAndNeverReused)
{
    const Handle second = openBySysName("1-1");
    ASSERT_NE(second, kInvalidHandle);
    EXPECT_NE(second, handle);
    UsbStack::instance().close(second);
    std::uint8_t byte = 0;
    std::uint32_t n = 1;
    EXPECT_EQ(KX790WriteEndP(second, 1, &byte, &n), 0);
    EXPECT_EQ(sys::lastError(), EBADF);
    EXPECT_EQ(KX790SetTimeoutEx(second, 1, 1, 1, 1), 0);
    EXPECT_EQ(KX790SetTimeoutEx(kInvalidHandle, 1, 1, 1, 1), 0);
    std::uint8_t block[16] = {};
    EXPECT_EQ(KX790DriverCommand(second, block), 0u);
    // The first handle shares the device and still works.
    n = 1;
    EXPECT_EQ(KX790WriteEndP(handle, 1, &byte, &n), 1);
    const Handle third = openBySysName("1-1");
    EXPECT_GT(third, second);
    UsbStack::instance().close(third);
}

TEST_F(Kx790Test, CloseDuringATransferEndsItAndFailsLaterCallsCleanly)
{
    ASSERT_EQ(KX790SetTimeoutEx(handle, 60000, 60000, 60000, 60000), 1);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(512);
        std::uint32_t n = 512;
        return KX790ReadEndP(handle, 1, buf.data(), &n);
    });
    std::this_thread::sleep_for(20ms);
    const Handle old = handle;
    UsbStack::instance().close(old);
    handle = openBySysName("1-1"); // the replacing open
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    std::uint32_t n = 1;
    std::uint8_t b = 0;
    EXPECT_EQ(KX790ReadEndP(old, 1, &b, &n), 0);
    EXPECT_EQ(sys::lastError(), EBADF);
}

TEST_F(Kx790Test, CloseAllEndsATransferThatReachesTheDeviceAfterTheClose)
{
    // Read time-out beyond closeAll's wait: only an abort ends the read in time.
    ASSERT_EQ(KX790SetTimeoutEx(handle, 15000, 15000, 15000, 15000), 1);
    auto device = UsbStack::instance().find(handle); // as a transfer that is about to begin
    ASSERT_TRUE(device);
    auto closer = std::async(std::launch::async, [] { UsbStack::instance().closeAll(10s); });
    std::this_thread::sleep_for(50ms); // closeAll has closed the handles and aborted once
    std::atomic<bool> readEnded{false};
    auto reader = std::async(std::launch::async, [d = std::move(device), &readEnded]() mutable {
        std::vector<std::uint8_t> buf(512);
        std::size_t got = 0;
        const UsbError e = d->read(1, buf.data(), buf.size(), got);
        readEnded.store(true);
        d.reset();
        return e;
    });
    ASSERT_EQ(closer.wait_for(30s), std::future_status::ready);
    // closeAll returns once the device is released, so the read has ended by then. (The future
    // itself turns ready only a moment after the release, so it is not what is looked at here.)
    EXPECT_TRUE(readEnded.load());
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), UsbError::Cancelled);
}

TEST_F(Kx790Test, UnknownEndpointFailsWithInvalidArgument)
{
    std::uint8_t b = 0;
    std::uint32_t n = 1;
    EXPECT_EQ(KX790ReadEndP(handle, 5, &b, &n), 0);
    EXPECT_EQ(sys::lastError(), EINVAL);
    EXPECT_EQ(KX790WriteEndP(handle, 0, &b, &n), 0);
    EXPECT_EQ(sys::lastError(), EINVAL);
}

// An endpoint is known by its whole address: a device whose descriptor lists 0x21 and 0xA2 (bits
// that no direction and number of an endpoint have) has no EP 1 OUT and no EP 2 IN, and a call on
// one is refused, not carried out on the endpoint whose number it shares.
TEST_F(EmulatedBusTest, AnEndpointIsFoundByItsWholeAddressOnly)
{
    EmulatedDeviceSpec s;
    s.sysName = "1-5";
    s.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7921, 0xFF, 0, 0, 0);
    s.configDescriptor =
        emu::configDescriptor({{0, 0xFF, {{0x21, TransferType::Bulk, 64}, {0xA2, TransferType::Bulk, 64}}}});
    s.languages.clear();
    auto d = bus->plug(std::move(s));
    d->source(0xA2, [](std::size_t maxPacket) { return std::vector<std::uint8_t>(maxPacket, 0x5A); });
    const Handle h = openBySysName("1-5");
    ASSERT_NE(h, kInvalidHandle);
    ASSERT_EQ(KX790SetTimeoutEx(h, 200, 200, 200, 200), 1);
    auto data = pattern(64);
    std::uint32_t n = 64;
    EXPECT_EQ(KX790WriteEndP(h, 1, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), EINVAL);
    EXPECT_EQ(d->sunkTotal(0x21), 0u);
    n = 64;
    EXPECT_EQ(KX790ReadEndP(h, 2, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), EINVAL);
    EXPECT_TRUE(data == pattern(64)) << "the read brought bytes";
    UsbStack::instance().close(h);
}

TEST_F(Kx790Test, ControlTransferOfTheDeviceDescriptor)
{
    // GET_DESCRIPTOR(device, 255 bytes): 18 bytes at offset 8.
    auto block = controlBlock({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x00});
    ASSERT_EQ(KX790DriverCommand(handle, block.data()), 8u + 18u);
    EXPECT_EQ(block[8], 18);
    EXPECT_EQ(block[9], 1);
    EXPECT_EQ(block[16], 0x55); // idVendor low byte of 0xF055
}

// Requests without a data phase (wLength 0): nothing to copy either way, and none of the block
// beyond the setup bytes is touched.
TEST_F(Kx790Test, ControlTransfersWithoutADataPhase)
{
    const std::vector<std::uint8_t> requests[] = {
        {0x40, 0x01, 0, 0, 0, 0, 0, 0}, // vendor OUT: keeps an empty data phase
        {0xC0, 0x01, 0, 0, 0, 0, 0, 0}, // vendor IN of 0 bytes
        {0x00, 0x09, 1, 0, 0, 0, 0, 0}, // SET_CONFIGURATION 1
        {0x80, 0x00, 0, 0, 0, 0, 0, 0}, // GET_STATUS with no room for the answer
    };
    for (const auto& setup : requests) {
        SCOPED_TRACE(static_cast<int>(setup[1]) + (setup[0] & 0x80 ? 1000 : 0));
        auto block = controlBlock(setup);
        ASSERT_EQ(block.size(), 16u);
        EXPECT_EQ(KX790DriverCommand(handle, block.data()), 8u);
        EXPECT_EQ((std::vector<std::uint8_t>(block.begin() + 8, block.end())), setup);
    }
    // The vendor request's kept data phase is empty now.
    auto block = controlBlock({0xC0, 0x01, 0, 0, 0, 0, 8, 0});
    EXPECT_EQ(KX790DriverCommand(handle, block.data()), 8u);
}

TEST_F(Kx790Test, EndpointResetDoesNotWaitForAPendingRead)
{
    ASSERT_EQ(KX790SetTimeoutEx(handle, 60000, 60000, 60000, 60000), 1);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(300); // not a whole packet: the read shapes its request
        std::uint32_t n = 300;
        return KX790ReadEndP(handle, 1, buf.data(), &n);
    });
    std::this_thread::sleep_for(20ms);
    auto reset = std::async(std::launch::async, [&] { return resetEndpoint(handle, 1, false); });
    // The reset must come back while the read still waits (its time-out is a minute away).
    const bool resetReturned = reset.wait_for(20s) == std::future_status::ready;
    for (int i = 0; i < 3000 && reader.wait_for(10ms) != std::future_status::ready; ++i)
        KX790AbortEndPRead(handle, 1);
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(resetReturned);
    EXPECT_EQ(reset.get(), 4u);
    EXPECT_EQ(reader.get(), 0);
}

TEST_F(Kx790Test, SettingsCallsAndReset)
{
    std::uint8_t block[9] = {};
    const std::uint32_t function = kCmdReadWriteSync, length = 1;
    std::memcpy(block, &function, 4);
    std::memcpy(block + 4, &length, 4);
    EXPECT_EQ(KX790DriverCommand(handle, block), 1u);
    KX790SetBufDownload(handle, 1);
    KX790SetBufUploadEx(handle, 1, 1, 4096);
    KX790SetExclusive(handle, 1);
    std::uint32_t c1 = 7, c2 = 0;
    KX790QueryBufUploadEx(handle, 1, &c1, &c2);
    EXPECT_EQ(c1, 0u); // nothing kept yet; transfers wait on the device
    EXPECT_GT(c2, 1u);
    EXPECT_EQ(KX790ResetDevice(handle), 1);
    EXPECT_EQ(bus->device("1-1")->resetCount(), 1);
    const std::uint32_t unknown = 99;
    std::memcpy(block, &unknown, 4);
    EXPECT_EQ(KX790DriverCommand(handle, block), 0u);
    EXPECT_EQ(sys::lastError(), ENOTSUP);
}

// The queries tell what the switches left: download for the whole device, seen through every
// handle of it; upload per IN endpoint, still on after a reset and off once switched off; a bad
// handle tells nothing on.
TEST_F(Kx790Test, TheBufferQueriesTellWhatTheSwitchesLeftOnTheDevice)
{
    const Handle second = openBySysName("1-1");
    ASSERT_NE(second, kInvalidHandle);
    EXPECT_EQ(KX790QueryBufDownload(handle), 0);
    EXPECT_EQ(KX790QueryBufUploadOn(handle, 1), 0);
    KX790SetBufDownload(second, 1);
    KX790SetBufUploadEx(second, 1, 1, 512);
    for (const Handle h : {handle, second}) {
        EXPECT_EQ(KX790QueryBufDownload(h), 1);
        EXPECT_EQ(KX790QueryBufUploadOn(h, 1), 1);
        EXPECT_EQ(KX790QueryBufUploadOn(h, 2), 0) << "the other IN endpoint";
        EXPECT_EQ(KX790QueryBufUploadOn(h, 5), 0) << "no such endpoint";
    }
    EXPECT_EQ(KX790ResetDevice(handle), 1);
    EXPECT_EQ(KX790QueryBufUploadOn(handle, 1), 1) << "a reset drops what was kept, not the switch";
    KX790SetBufDownload(handle, 0);
    KX790SetBufUploadEx(handle, 0, 1, 512);
    EXPECT_EQ(KX790QueryBufDownload(second), 0);
    EXPECT_EQ(KX790QueryBufUploadOn(second, 1), 0);

    KX790SetBufDownload(handle, 1);
    UsbStack::instance().close(second);
    EXPECT_EQ(KX790QueryBufDownload(second), 0) << "a closed handle";
    EXPECT_EQ(KX790QueryBufDownload(kInvalidHandle), 0);
    EXPECT_EQ(KX790QueryBufUploadOn(kInvalidHandle, 1), 0);
}

} // namespace
} // namespace valkyn::usb::test
