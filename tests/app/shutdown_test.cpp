// SIGTERM while a window reads with a real-time save: the program's own signal handler ends the
// event loop, the orderly exit closes the windows, and their engines stop and join, so the save
// file holds every byte that was received, in order. With the buffer box ticked this includes what
// the transfers kept in flight had brought when the signal came.
#include "app_test_env.h"

#include "app/shutdown_request.h"
#include "app/talvix_doc.h"
#include "app/talvix_view.h"
#include "engine/message_bus.h"
#include "platform/usb/shutdown_signals.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_mul.h"
#include "windows/debug_window.h"
#include "windows/panels/dlg_rev_area.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <unistd.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

struct SignalCase {
    const char* name;
    int kind;
    std::vector<const char*> endpoints;
    bool buffered; // the receive panel's buffer box is ticked before the start
    const char* packetLength = nullptr; // typed into the panel before that: the reads' and transfers' size
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignalExit : public ::testing::TestWithParam<SignalCase> {
protected:
    void SetUp() override
    {
        // As main does: worker messages are queued onto the event loop.
        MessageBus::setDispatcher([](std::function<void()> closure) {
            QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
        });
    }
    void TearDown() override
    {
        usb::uninstallShutdownSignals();
        MessageBus::setDispatcher({});
    }
};

TEST_P(SignalExit, EveryByteReceivedIsInTheRealTimeSaveFile)
{
    const SignalCase& c = GetParam();
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    env.frame()->show();
    AppSettings.BaseSetting.iReadTimeout = 1000;
    // Bulk IN 0x81 streams a counting pattern; every read takes one packet, so what the device
    // handed out is what the window received. The bus is slow enough that a read is nearly always
    // under way: the exit finds one in flight.
    auto handedOut = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto device = env.bus->device("1-1");
    device->setBandwidthCap(100 * 1024);
    device->source(0x81, [handedOut](std::size_t maxPacket) {
        std::vector<std::uint8_t> packet(maxPacket);
        std::uint64_t k = handedOut->fetch_add(maxPacket);
        for (auto& b : packet)
            b = static_cast<std::uint8_t>(k++ % 251);
        return packet;
    });
    SelectedEndpoints.clear();
    for (const char* title : c.endpoints) {
        const int index = test::indexOf(QString::fromUtf8(title));
        ASSERT_GE(index, 0) << title;
        SelectedEndpoints.insert(index);
    }
    DebugWindowKind = c.kind;
    env.app->OnFileNew();
    ASSERT_EQ(CTalvixDoc::all().size(), 1u);
    DebugWindow* window = CTalvixDoc::all()[0]->view()->debugWindow();
    CDlg_RevArea* panel = nullptr;
    if (auto* in = dynamic_cast<CDialogDebugIN*>(window))
        panel = in->receivePanel();
    else if (auto* multi = dynamic_cast<CDialogDebugWndMUL*>(window))
        panel = multi->receivePanel();
    ASSERT_NE(panel, nullptr);

    const std::filesystem::path file = env.root() / "received.txt";
    env.ui.files.answers = {QString::fromStdString(file.string())};
    QCheckBox* save = test::findWidget<QCheckBox>(panel, "realTimeSaveBox");
    QTest::mouseClick(save, Qt::LeftButton, {}, QPoint(6, save->height() / 2));
    ASSERT_TRUE(panel->realTimeSave());
    test::retype(test::findWidget<QLineEdit>(panel, "intervalEdit"), QStringLiteral("0"));
    if (c.packetLength) {
        QLineEdit* length = test::findWidget<QLineEdit>(panel, "lengthEdit");
        test::retype(length, QString::fromUtf8(c.packetLength));
        test::leave(length);
    }
    if (c.buffered) {
        QCheckBox* buffer = test::findWidget<QCheckBox>(panel, "bufferBox");
        QTest::mouseClick(buffer, Qt::LeftButton, {}, QPoint(6, buffer->height() / 2));
        ASSERT_TRUE(buffer->isChecked());
    }
    QCheckBox* timed = test::findWidget<QCheckBox>(panel, "timedBox");
    QTest::mouseClick(timed, Qt::LeftButton, {}, QPoint(6, timed->height() / 2));
    QTest::mouseClick(test::findWidget<QPushButton>(panel, "startButton"), Qt::LeftButton);
    const auto size = [&] { return std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0; };
    ASSERT_TRUE(QTest::qWaitFor([&] { return size() > 32 * 1024; }, 30000));

    usb::installShutdownSignals(requestShutdown);
    // A safety net: should the signal not end the loop, the test still ends (and fails below).
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    safety.start(30000);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(shutdownRequested());
    env.app->ExitInstance();
    EXPECT_TRUE(CTalvixDoc::all().empty());

    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> saved{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(saved.size(), handedOut->load());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < saved.size(); ++i)
        wrong += saved[i] != static_cast<std::uint8_t>(i % 251);
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SignalExit,
    ::testing::Values(
        SignalCase{"InWindow", kDebugWindowIn, {"EP: 1 Bulk IN"}, false},
        SignalCase{"MultiEndpointWindow", kDebugWindowMulti, {"EP: 1 Bulk OUT", "EP: 1 Bulk IN"}, false},
        SignalCase{"InWindowBuffered", kDebugWindowIn, {"EP: 1 Bulk IN"}, true},
        SignalCase{"MultiEndpointWindowBuffered", kDebugWindowMulti, {"EP: 1 Bulk OUT", "EP: 1 Bulk IN"}, true},
        SignalCase{"InWindowBuffered64KiB", kDebugWindowIn, {"EP: 1 Bulk IN"}, true, "65536"},
        SignalCase{
            "MultiEndpointWindowBuffered64KiB", kDebugWindowMulti, {"EP: 1 Bulk OUT", "EP: 1 Bulk IN"}, true, "65536"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace valkyn
