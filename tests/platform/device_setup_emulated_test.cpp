// The device-setup facade over the emulated bus, beyond what every backend does alike
// (backend_contract_test.cpp): what the device model reads (present devices of the interface class,
// ids, properties, the node tree, hub requests, opening), binding and its shutdown, and
// arrival/removal reports.
#include "backend_contract.h"
#include "platform/sys/last_error.h"
#include "platform/usb/device_monitor.h"
#include "platform/usb/kx790.h"
#include "platform/usb/shutdown_signals.h"
#include "usb_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;

// Instance ids of the two functions of the composite device at sysName 1-2, each ending in the
// device's sysName and the function's interface, ":1.0" and ":1.2".
const std::string kFn0Id = "USB\\VID_F055&PID_7901&MI_00\\1-2:1.0";
const std::string kFn2Id = "USB\\VID_F055&PID_7901&MI_02\\1-2:1.2";
// Appended as the last component of every interface path these tests build by hand.
const std::string kMaker = "{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}";

class DeviceSetupTest : public EmulatedBusTest {
protected:
    // Each call reaches the same DeviceSetup through instance(), so every test reads what the
    // emulated bus set up by EmulatedBusTest holds at that moment.
    DeviceSetup& setup() { return DeviceSetup::instance(); }
};

TEST_F(DeviceSetupTest, DefaultBusListsTheDeviceAndBothCompositeFunctions)
{
    const auto list = setup().presentInterfaces(kMakerInterfaceClass);
    ASSERT_TRUE(list);
    // One entry for each interface of the class: the loopback device, then the composite's two
    // functions in interface order.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].instanceId, kLoopbackId);
    EXPECT_EQ((*list)[0].interfacePath, kLoopbackPath);
    EXPECT_EQ((*list)[1].instanceId, kFn0Id);
    // The interface path is the instance id with each backslash turned into '#', behind a "\\?\"
    // prefix and followed by '#' and the class, so "USB\VID_F055&PID_7901&MI_00\1-2:1.0" becomes
    // "\\?\USB#VID_F055&PID_7901&MI_00#1-2:1.0#" plus kMaker.
    EXPECT_EQ((*list)[1].interfacePath, "\\\\?\\USB#VID_F055&PID_7901&MI_00#1-2:1.0#" + kMaker);
    EXPECT_EQ((*list)[2].instanceId, kFn2Id);
    // A class with no interfaces gives an empty list that is still present, not a failure.
    EXPECT_TRUE(setup().presentInterfaces("{00000000-0000-0000-0000-000000000000}")->empty());
}

TEST_F(DeviceSetupTest, PropertiesOfTheCompositeFunctionsAndTheRootHub)
{
    // A function and the root hub have no location value; the composite device itself has one
    // whose port and hub match the 1-2 of its sysName.
    expectProperties({
        {kFn0Id, DeviceProperty::DeviceDesc, PropertyStatus::Ok, "KX790 Bulk Function"},
        {kFn2Id, DeviceProperty::BusReportedDeviceDesc, PropertyStatus::Ok, "KX790 Interrupt Function"},
        {kFn0Id, DeviceProperty::LocationInformation, PropertyStatus::NoValue, ""},
        {"USB\\VID_F055&PID_7901\\1-2", DeviceProperty::LocationInformation, PropertyStatus::Ok,
         "Port_#0002.Hub_#0001"},
        {"USB\\ROOT_HUB\\usb1", DeviceProperty::LocationInformation, PropertyStatus::NoValue, ""},
    });
    EXPECT_TRUE(setup().deviceInfo(kLoopbackId));
    // The lookup is case-sensitive, so a lower-cased id finds nothing.
    EXPECT_FALSE(setup().deviceInfo("usb\\vid_f055&pid_7900\\1-1")); // exact match only
    const auto all = setup().presentDevices("USB");
    EXPECT_EQ(all.size(), 5u); // root hub, two devices, two functions
}

TEST_F(DeviceSetupTest, NodeTreeWalksFromTheRootInPreOrder)
{
    ASSERT_TRUE(setup().refresh());
    std::vector<std::string> order;
    std::optional<DevNode> n = setup().root();
    // Iterative pre-order walk: descend to the first child if there is one; otherwise climb until
    // a node has a next sibling and step to it. The loop ends when the climb passes the root and n
    // becomes empty.
    while (n) {
        order.push_back(n->instanceId);
        if (auto c = setup().firstChild(*n)) {
            n = c;
            continue;
        }
        while (n && !setup().nextSibling(*n))
            n = setup().parent(*n);
        if (n)
            n = setup().nextSibling(*n);
    }
    // Children follow their parent: the root hub under the root, both devices under the hub, and
    // the two functions after their composite device.
    EXPECT_EQ(order, (std::vector<std::string>{std::string(kRootNodeId), "USB\\ROOT_HUB\\usb1", kLoopbackId,
                                               "USB\\VID_F055&PID_7901\\1-2", kFn0Id, kFn2Id}));
}

TEST_F(DeviceSetupTest, HubRequestsOnTheRootHubAboutTheCompositeDevice)
{
    const auto hubs = setup().presentInterfaces(kHubInterfaceClass);
    ASSERT_TRUE(hubs);
    // Only the root hub has the hub interface class.
    ASSERT_EQ(hubs->size(), 1u);
    auto hub = setup().openHub((*hubs)[0].interfacePath);
    ASSERT_TRUE(hub);
    NodeConnectionInfoEx ex;
    // Port 2 carries the composite device (sysName 1-2) and port 1 the loopback device (1-1).
    ASSERT_TRUE(setup().connectionInfoEx(*hub, 2, ex));
    EXPECT_EQ(ex.numberOfOpenPipes, 4u); // the composite's pipes, all functions
    // Byte 2 of an endpoint descriptor is the endpoint address, so the first pipe is OUT endpoint
    // 3.
    EXPECT_EQ(ex.pipeList[0].endpointDescriptor[2], 0x03);
    EXPECT_EQ(ex.speed, 2);
    NodeConnectionInfo plain;
    ASSERT_TRUE(setup().connectionInfo(*hub, 1, plain));
    EXPECT_FALSE(plain.lowSpeed);
    NodeConnectionInfoExV2 v2;
    ASSERT_TRUE(setup().connectionInfoExV2(*hub, 1, kProtocolUsb300, v2));
    EXPECT_EQ(v2.length, 16u);
    EXPECT_EQ(v2.flags, 0u);
    // No device sits on port 7: the request fails and leaves ENODEV as the last error.
    EXPECT_FALSE(setup().connectionInfoEx(*hub, 7, ex));
    EXPECT_EQ(sys::lastError(), ENODEV);
}

TEST_F(DeviceSetupTest, OpenErrorsTellWhy)
{
    // An interface path naming no device on the bus fails with ENOENT.
    EXPECT_EQ(setup().openInterface("\\\\?\\USB#VID_0000&PID_0000#9-9#" + kMaker), kInvalidHandle);
    EXPECT_EQ(sys::lastError(), ENOENT);
    // The device is marked as opened by someone else, so opening it fails with EBUSY until the
    // mark is cleared below.
    bus->device("1-1")->setBusyElsewhere(true);
    EXPECT_EQ(setup().openInterface(kLoopbackPath), kInvalidHandle);
    EXPECT_EQ(sys::lastError(), EBUSY);
    bus->device("1-1")->setBusyElsewhere(false);
    const Handle h = setup().openInterface(kLoopbackPath);
    EXPECT_NE(h, kInvalidHandle);
    setup().closeHandle(h);
}

TEST_F(DeviceSetupTest, AFunctionHandleReachesOnlyItsOwnEndpoints)
{
    const Handle fn0 = setup().openInterface("\\\\?\\USB#VID_F055&PID_7901&MI_00#1-2:1.0#" + kMaker);
    const Handle fn2 = setup().openInterface("\\\\?\\USB#VID_F055&PID_7901&MI_02#1-2:1.2#" + kMaker);
    ASSERT_NE(fn0, kInvalidHandle);
    ASSERT_NE(fn2, kInvalidHandle);
    std::uint8_t data[64] = {1, 2, 3};
    // n is in and out: the byte count to move going in, the count moved coming out. The calls
    // return 1 on success and 0 on failure.
    std::uint32_t n = 3;
    EXPECT_EQ(KX790WriteEndP(fn0, 3, data, &n), 1);
    // Reset, because the failing call below must also see a length of 3.
    n = 3;
    EXPECT_EQ(KX790WriteEndP(fn0, 4, data, &n), 0); // endpoint 4 belongs to the other function
    EXPECT_EQ(sys::lastError(), EINVAL);
    n = 64;
    // The three bytes just written come back on endpoint 3, and n shrinks from the 64 offered to
    // 3.
    EXPECT_EQ(KX790ReadEndP(fn0, 3, data, &n), 1);
    EXPECT_EQ(n, 3u);
    n = 3;
    EXPECT_EQ(KX790WriteEndP(fn2, 4, data, &n), 1);
    setup().closeHandle(fn0);
    setup().closeHandle(fn2);
}

TEST_F(DeviceSetupTest, SeventeenDevicesAreAllListedByTheFacade)
{
    // The 16-device limit is the model's; the facade lists what is present.
    for (int i = 0; i < 15; ++i) {
        EmulatedDeviceSpec s;
        s.sysName = "2-" + std::to_string(i + 1);
        s.deviceDescriptor = emu::deviceDescriptor(0xF055, static_cast<std::uint16_t>(0x7A00 + i));
        // One interface of class 0xFF with a single bulk IN endpoint 0x81 of 512-byte packets.
        s.configDescriptor = emu::configDescriptor({{0, 0xFF, {{0x81, TransferType::Bulk, 512}}}});
        bus->plug(std::move(s));
    }
    EXPECT_EQ(setup().presentInterfaces(kMakerInterfaceClass)->size(), 18u);
}

class BindingTest : public DeviceSetupTest {
protected:
    // Each binding test adds a device held by a kernel driver, then refreshes so the facade sees
    // it.
    void SetUp() override
    {
        DeviceSetupTest::SetUp();
        device = plugServedByKernelDriver(*bus);
        setup().refresh();
    }
    const DevNode node{"USB\\VID_F055&PID_7910\\1-3"};
    std::shared_ptr<EmulatedDevice> device;
};

TEST_F(BindingTest, GivingThePreviousServiceBackAttachesTheDriverAgain)
{
    // Setting the generic service and restarting the device takes interface 0 away from its kernel
    // driver.
    ASSERT_TRUE(setup().setServiceProperty(node, kGenericServiceName));
    ASSERT_TRUE(setup().restartDevice(node));
    EXPECT_EQ(device->kernelDriver(0), "");
    // Setting the previous service back reattaches the driver. Once it is attached, the device is
    // no longer listed under the maker interface class.
    ASSERT_TRUE(setup().setServiceProperty(node, "vendorserial"));
    ASSERT_TRUE(setup().restartDevice(node));
    EXPECT_EQ(device->kernelDriver(0), "vendorserial");
    auto l = setup().presentInterfaces(kMakerInterfaceClass);
    ASSERT_TRUE(l);
    EXPECT_TRUE(std::none_of(l->begin(), l->end(), [&](const auto& e) { return e.instanceId == node.instanceId; }));
}

TEST_F(BindingTest, ShutdownClosesHandlesAndGivesTheDriversBack)
{
    ASSERT_TRUE(setup().setServiceProperty(node, kGenericServiceName));
    ASSERT_TRUE(setup().restartDevice(node));
    const Handle h = setup().openInterface("\\\\?\\USB#VID_F055&PID_7910#1-3#" + kMaker);
    ASSERT_NE(h, kInvalidHandle);
    // With the handle open, interface 0 is held by usbfs.
    EXPECT_EQ(device->kernelDriver(0), "usbfs");
    // While claimed the driver cannot come back: it stays on the list.
    setup().restoreDetachedDrivers();
    EXPECT_EQ(setup().detachedDrivers().size(), 1u);
    // Shutdown closes every open handle first; only then can the driver come back and the detached
    // list empty. The old handle then fails with EBADF.
    shutdownUsb();
    EXPECT_EQ(device->kernelDriver(0), "vendorserial");
    EXPECT_TRUE(setup().detachedDrivers().empty());
    std::uint8_t b = 0;
    std::uint32_t n = 1;
    EXPECT_EQ(KX790WriteEndP(h, 1, &b, &n), 0);
    EXPECT_EQ(sys::lastError(), EBADF);
}

TEST_F(BindingTest, TerminationSignalRunsTheHandlerFirstThenTheShutdown)
{
    std::mutex m;
    std::condition_variable cv;
    int seen = 0;
    // The handler gets the signal number. It runs apart from the test's thread, so the test waits
    // on the condition variable, for at most 10 s.
    installShutdownSignals([&](int sig) {
        std::lock_guard lock(m);
        seen = sig;
        cv.notify_all();
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen != 0; }));
    }
    EXPECT_EQ(seen, SIGTERM);
    uninstallShutdownSignals();
}

TEST_F(BindingTest, ProcessesStartedLaterInheritNoBlockedTerminationSignals)
{
    installShutdownSignals([](int) {});
    // The mask is read in a forked child, so the test sees what a later child process starts with.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child only asks for its signal mask, which exec would keep.
        sigset_t mask;
        sigemptyset(&mask);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        ::_exit(sigismember(&mask, SIGINT) || sigismember(&mask, SIGTERM) ? 1 : 0);
    }
    int status = -1;
    // The test waits before uninstalling and asserts only after it, so a failed assertion cannot
    // return with the signals still installed.
    const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
    uninstallShutdownSignals();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BindingTest, TerminationSignalWithoutHandlerShutsDownAndEnds)
{
    // The "threadsafe" style runs the death test in a fresh process, which is needed because the
    // signal watcher adds a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no handler, the signal leads to shutdown and then to exit code 128 + SIGTERM.
    // std::exit(1) is reached only if the watcher has not acted within about ten seconds, and it
    // gives a different code.
    EXPECT_EXIT(
        {
            installShutdownSignals();
            ::kill(::getpid(), SIGTERM);
            for (int i = 0; i < 1000; ++i) // the watcher ends the process long before
                std::this_thread::sleep_for(10ms);
            std::exit(1);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST_F(DeviceSetupTest, MonitorReportsArrivalAndRemovalOfInterfacePaths)
{
    std::vector<InterfaceEvent> events;
    std::mutex m;
    // The callback may run on the monitor's thread, so events is guarded by m.
    DeviceMonitor monitor(setup(), [&](const InterfaceEvent& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    });
    ASSERT_TRUE(monitor.active());
    auto dev = bus->device("1-2");
    ASSERT_TRUE(bus->unplug("1-2"));
    // The same device object is plugged back in, so its two functions return with the same
    // interface paths.
    bus->replug(dev);
    std::lock_guard lock(m);
    const std::string fn0 = "\\\\?\\USB#VID_F055&PID_7901&MI_00#1-2:1.0#" + kMaker;
    const std::string fn2 = "\\\\?\\USB#VID_F055&PID_7901&MI_02#1-2:1.2#" + kMaker;
    // All four reports are expected by the time replug returns: both removals first, then both
    // arrivals, each pair in interface order.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_FALSE(events[0].arrived);
    EXPECT_EQ(events[0].interfacePath, fn0);
    EXPECT_EQ(events[1].interfacePath, fn2);
    EXPECT_TRUE(events[2].arrived);
    EXPECT_EQ(events[2].interfacePath, fn0);
    EXPECT_EQ(events[3].interfacePath, fn2);
}

} // namespace
} // namespace valkyn::usb::test
