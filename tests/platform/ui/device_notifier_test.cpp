// The Qt notifier carries the monitor's reports to the thread of the notifier, also when the bus
// reports on another thread, and reports nothing after it is gone.
#include "platform/ui/device_notifier.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

namespace valkyn::ui {
namespace {

class DeviceNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = usb::EmulatedBus::withDefaultDevices();
        usb::UsbStack::instance().replaceBackend(bus);
    }
    void TearDown() override { usb::UsbStack::instance().replaceBackend(usb::EmulatedBus::withDefaultDevices()); }
    std::shared_ptr<usb::EmulatedBus> bus;
};

TEST_F(DeviceNotifierTest, ReportsFromAnotherThreadArriveOnTheNotifiersThread)
{
    DeviceNotifier notifier;
    ASSERT_TRUE(notifier.active());
    QSignalSpy removed(&notifier, &DeviceNotifier::interfaceRemoved);
    QSignalSpy arrived(&notifier, &DeviceNotifier::interfaceArrived);
    QThread* receiverThread = nullptr;
    // The notifier is the context object, so the lambda runs on the notifier's thread whichever
    // thread emits. The thread it records is compared with the test's own thread at the end.
    QObject::connect(&notifier, &DeviceNotifier::interfaceArrived, &notifier,
                     [&](const QString&) { receiverThread = QThread::currentThread(); });
    // The unplug and the replug run on a thread of their own, which is joined before any check, so
    // both reports are made off the test thread.
    std::thread plugger([&] {
        auto d = bus->device("1-1");
        bus->unplug("1-1");
        bus->replug(d);
    });
    plugger.join();
    // QSignalSpy::wait counts only emissions that happen during the wait, so the count check keeps
    // this true when the arrival came before the wait began.
    EXPECT_TRUE(arrived.wait(5000) || arrived.count() > 0);
    ASSERT_EQ(removed.count(), 1);
    ASSERT_EQ(arrived.count(), 1);
    const QString path = QStringLiteral("\\\\?\\USB#VID_F055&PID_7900#1-1#{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}");
    EXPECT_EQ(removed.at(0).at(0).toString(), path);
    EXPECT_EQ(arrived.at(0).at(0).toString(), path);
    EXPECT_EQ(receiverThread, QThread::currentThread());
}

TEST_F(DeviceNotifierTest, NothingArrivesAfterTheNotifierIsGone)
{
    auto notifier = std::make_unique<DeviceNotifier>();
    int reports = 0;
    QObject::connect(notifier.get(), &DeviceNotifier::interfaceRemoved, [&] { ++reports; });
    bus->unplug("1-2"); // queued, not yet delivered
    notifier.reset();
    // Runs whatever the unplug left posted for the notifier that is already destroyed; the lambda
    // must not run, so the count stays 0.
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, 0);
}

} // namespace
} // namespace valkyn::ui
