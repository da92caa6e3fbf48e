// What the IN, OUT and multi-endpoint windows share, on the emulated loopback device: the four
// driver time-outs of the settings reach the driver in its order when a window opens, and the
// counter row shows the total and the speed of the bytes since the last tick over the time since
// the last tick, where a tick with no time passed changes nothing and "清空计数" makes the next
// figure count from zero. The timer's clock is driven by the test, the bytes go through the device.
#include "window_test_env.h"

#include "engine/rw_thread_ex.h"
#include "engine/rw_thread_out.h"
#include "windows/debug_window_support.h"
#include "windows/dialog_debug_in.h"
#include "windows/dialog_debug_mul.h"
#include "windows/dialog_debug_out.h"
#include "windows/dlg_rev_area.h"
#include "windows/dlg_send_area.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <chrono>
#include <memory>
#include <ostream>

namespace valkyn {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The clock of the windows' timers, moved on only by the test.
class ManualClock {
public:
    ManualClock() { SpeedMeter::setClock([this] { return now_; }); }
    ~ManualClock() { SpeedMeter::setClock({}); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    void advance(std::chrono::microseconds by) { now_ += by; }

private:
    SpeedMeter::Clock::time_point now_{1h};
};

class EndpointWindowsTest : public WindowTestEnv {
public:
    // A window with its counter row: tick is its timer's tick, move(n) puts n bytes through the
    // window and the device and waits until its engine has counted them and is idle again.
    struct Counted {
        std::unique_ptr<QWidget> window;
        std::function<void()> tick;
        std::function<bool(std::uint32_t)> move;
        QLabel* total = nullptr;
        QLabel* speed = nullptr;
        QPushButton* clear = nullptr;
    };

    template <class Window>
    std::unique_ptr<Window> open(std::set<int> selection)
    {
        SelectedEndpoints = std::move(selection);
        DebugWindowArgs args;
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        args.captureFolderName = QStringLiteral("out");
        auto window = std::make_unique<Window>(nullptr, args);
        window->resize(window->initialClientSize());
        window->show();
        return window;
    }

    // The loopback gives back what the test writes to OUT 0x01; the receive panel reads it once.
    static bool receive(RWThreadEx& engine, CDlg_RevArea& panel, std::uint32_t n)
    {
        std::uint64_t tx = 0, rx = 0;
        engine.getCounts(tx, rx);
        const std::uint64_t want = rx + n;
        const Bytes data = pattern(n, n);
        std::uint32_t put = n;
        if (KX790WriteEndP(handle(), 0x01, data.data(), &put) == 0 || put != n)
            return false;
        QTest::mouseClick(panel.startButton(), Qt::LeftButton);
        return waitFor([&] {
            engine.getCounts(tx, rx);
            return rx == want;
        }) && waitFor([&] { return panel.startButton()->text() == QStringLiteral("开始接收"); });
    }

    // The send panel sends n characters of text once.
    template <class Engine>
    static bool send(Engine& engine, CDlg_SendArea& panel, std::uint32_t n)
    {
        std::uint64_t tx = 0, rx = 0;
        engine.getCounts(tx, rx);
        const std::uint64_t want = tx + n;
        panel.setText(QString(static_cast<qsizetype>(n), QLatin1Char('x')));
        QTest::mouseClick(panel.sendButton(), Qt::LeftButton);
        return waitFor([&] {
            engine.getCounts(tx, rx);
            return tx == want;
        }) && waitFor([&] { return panel.sendButton()->text() == QStringLiteral("开始发送"); });
    }

    static Counted inWindow(EndpointWindowsTest& t)
    {
        auto w = t.open<CDialogDebugIN>({indexOf(0x81)});
        CDialogDebugIN* p = w.get();
        return {std::move(w), [p] { p->OnTimer(); },
                [p](std::uint32_t n) { return receive(*p->engine(), *p->receivePanel(), n); }, p->totalLabel(),
                p->speedLabel(), p->clearCountButton()};
    }
    static Counted outWindow(EndpointWindowsTest& t)
    {
        auto w = t.open<CDialogDebugOUT>({indexOf(0x01)});
        CDialogDebugOUT* p = w.get();
        return {std::move(w), [p] { p->OnTimer(); },
                [p](std::uint32_t n) { return send(*p->engine(), *p->sendPanel(), n); }, p->totalLabel(),
                p->speedLabel(), p->clearCountButton()};
    }
    static Counted multiWindowSending(EndpointWindowsTest& t)
    {
        auto w = t.open<CDialogDebugWndMUL>({indexOf(0x01), indexOf(0x81)});
        CDialogDebugWndMUL* p = w.get();
        return {std::move(w), [p] { p->OnTimer(); },
                [p](std::uint32_t n) { return send(*p->outEngine(), *p->sendPanel(), n); }, p->sentLabel(),
                p->sendSpeedLabel(), p->clearCountButton()};
    }
    static Counted multiWindowReceiving(EndpointWindowsTest& t)
    {
        auto w = t.open<CDialogDebugWndMUL>({indexOf(0x01), indexOf(0x81)});
        CDialogDebugWndMUL* p = w.get();
        return {std::move(w), [p] { p->OnTimer(); },
                [p](std::uint32_t n) { return receive(*p->inEngine(), *p->receivePanel(), n); },
                p->receivedLabel(), p->receiveSpeedLabel(), p->clearCountButton()};
    }
};

struct WindowCase {
    const char* name;
    EndpointWindowsTest::Counted (*open)(EndpointWindowsTest&);
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class TimeOutTest : public EndpointWindowsTest, public ::testing::WithParamInterface<WindowCase> {};
class SpeedTest : public EndpointWindowsTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TimeOutTest, OpeningSetsTheFourTimeOutsInTheDriversOrder)
{
    // Four different values, so that any two exchanged show.
    auto& base = AppSettings.BaseSetting;
    base.iWriteTimeout = 1100;
    base.iReadTimeout = 2200;
    base.iAuxTimeout = 3300;
    base.iInterUpTimeout = 4400;
    ASSERT_NE(KX790SetTimeoutEx(handle(), 7, 7, 7, 7), 0);
    const auto counted = GetParam().open(*this);
    const auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->timeoutFor(usb::TransferType::Bulk, false), 1100ms) << "write";
    EXPECT_EQ(device->timeoutFor(usb::TransferType::Bulk, true), 2200ms) << "read";
    EXPECT_EQ(device->timeoutFor(usb::TransferType::Control, true), 3300ms) << "auxiliary";
    EXPECT_EQ(device->timeoutFor(usb::TransferType::Interrupt, true), 4400ms) << "interrupt";
    for (const auto& t : log.texts())
        EXPECT_NE(t, "启用读写超时失败!");
}

TEST_P(SpeedTest, SpeedIsTheBytesSinceTheLastTickOverTheTimeSinceIt)
{
    ManualClock clock;
    Counted w = GetParam().open(*this);
    w.tick();
    EXPECT_EQ(w.total->text(), QStringLiteral("0 B"));
    EXPECT_EQ(w.speed->text(), QStringLiteral("0.0B/s"));

    ASSERT_TRUE(w.move(300));
    clock.advance(500ms);
    w.tick();
    EXPECT_EQ(w.total->text(), QStringLiteral("300 B"));
    EXPECT_EQ(w.speed->text(), QStringLiteral("600.0B/s"));

    // A tick with no time passed changes nothing, also not the count the next speed starts from.
    ASSERT_TRUE(w.move(200));
    w.tick();
    EXPECT_EQ(w.total->text(), QStringLiteral("300 B"));
    EXPECT_EQ(w.speed->text(), QStringLiteral("600.0B/s"));
    clock.advance(250ms);
    w.tick();
    EXPECT_EQ(w.total->text(), QStringLiteral("500 B"));
    EXPECT_EQ(w.speed->text(), QStringLiteral("800.0B/s")) << "200 B in 0.25 s";

    // After "清空计数" the labels wait for the next tick, which counts from zero.
    QTest::mouseClick(w.clear, Qt::LeftButton);
    EXPECT_EQ(w.total->text(), QStringLiteral("500 B"));
    ASSERT_TRUE(w.move(100));
    clock.advance(1s);
    w.tick();
    EXPECT_EQ(w.total->text(), QStringLiteral("100 B"));
    EXPECT_EQ(w.speed->text(), QStringLiteral("100.0B/s"));
}

const auto caseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(EndpointWindows, TimeOutTest,
                         ::testing::Values(WindowCase{"In", &EndpointWindowsTest::inWindow},
                                           WindowCase{"Out", &EndpointWindowsTest::outWindow},
                                           WindowCase{"Multi", &EndpointWindowsTest::multiWindowSending}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(
    EndpointWindows, SpeedTest,
    ::testing::Values(WindowCase{"In", &EndpointWindowsTest::inWindow},
                      WindowCase{"Out", &EndpointWindowsTest::outWindow},
                      WindowCase{"MultiSending", &EndpointWindowsTest::multiWindowSending},
                      WindowCase{"MultiReceiving", &EndpointWindowsTest::multiWindowReceiving}),
    caseName);

} // namespace
} // namespace valkyn
