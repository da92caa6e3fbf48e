// What the IN, OUT and multi-endpoint windows share, on the emulated loopback device: the four
// driver time-outs of the settings reach the driver in its order when a window opens, and the
// counter row shows the total and the speed of the bytes since the last tick over the time since
// the last tick, where a tick with no time passed changes nothing and "清空计数" makes the next
// figure count from zero. The timer's clock is driven by the test, the bytes go through the device.
#include "window_test_env.h"

#include "engine/rw_thread_ex.h"
#include "engine/rw_thread_out.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_mul.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/debug_window_support.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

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
    ManualClock()
    {
        SpeedMeter::setClock([this] { return now_; });
    }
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

    // Clicks the button and waits until the engine has counted n more bytes in the direction and
    // the button reads its idle caption again.
    template <class Engine>
    static bool transfer(Engine& engine, bool sent, std::uint32_t n, QPushButton* button, const QString& idle)
    {
        std::uint64_t counts[2] = {};
        engine.getCounts(counts[0], counts[1]);
        const std::uint64_t want = counts[sent ? 0 : 1] + n;
        QTest::mouseClick(button, Qt::LeftButton);
        return waitFor([&] {
                   engine.getCounts(counts[0], counts[1]);
                   return counts[sent ? 0 : 1] == want;
               }) &&
               waitFor([&] { return button->text() == idle; });
    }
    // The loopback gives back what the test writes to OUT 0x01; the receive panel reads it once.
    static bool receive(RWThreadEx& engine, CDlg_RevArea& panel, std::uint32_t n)
    {
        const Bytes data = pattern(n, n);
        std::uint32_t put = n;
        if (KX790WriteEndP(handle(), 0x01, data.data(), &put) == 0 || put != n)
            return false;
        return transfer(engine, false, n, test::findWidget<QPushButton>(&panel, "startButton"),
                        QStringLiteral("开始接收"));
    }
    // The send panel sends n characters of text once.
    template <class Engine>
    static bool send(Engine& engine, CDlg_SendArea& panel, std::uint32_t n)
    {
        test::retype(test::findWidget<QPlainTextEdit>(&panel, "textEdit"),
                     QString(static_cast<qsizetype>(n), QLatin1Char('x')));
        return transfer(engine, true, n, test::findWidget<QPushButton>(&panel, "sendButton"),
                        QStringLiteral("开始发送"));
    }

    template <class Window>
    static Counted counted(EndpointWindowsTest& t, std::set<int> selection,
                           std::function<bool(Window&, std::uint32_t)> move, QLabel* (Window::*total)() const,
                           QLabel* (Window::*speed)() const)
    {
        auto window = t.open<Window>(std::move(selection));
        Window* w = window.get();
        Counted c{nullptr,       [w] { w->OnTimer(); }, [w, move](std::uint32_t n) { return move(*w, n); },
                  (w->*total)(), (w->*speed)(),         w->clearCountButton()};
        c.window = std::move(window);
        return c;
    }
    static Counted inWindow(EndpointWindowsTest& t)
    {
        return counted<CDialogDebugIN>(
            t, {indexOf(0x81)}, [](auto& w, std::uint32_t n) { return receive(*w.engine(), *w.receivePanel(), n); },
            &CDialogDebugIN::totalLabel, &CDialogDebugIN::speedLabel);
    }
    static Counted outWindow(EndpointWindowsTest& t)
    {
        return counted<CDialogDebugOUT>(
            t, {indexOf(0x01)}, [](auto& w, std::uint32_t n) { return send(*w.engine(), *w.sendPanel(), n); },
            &CDialogDebugOUT::totalLabel, &CDialogDebugOUT::speedLabel);
    }
    static Counted multiWindowSending(EndpointWindowsTest& t)
    {
        return counted<CDialogDebugWndMUL>(
            t, {indexOf(0x01), indexOf(0x81)},
            [](auto& w, std::uint32_t n) { return send(*w.outEngine(), *w.sendPanel(), n); },
            &CDialogDebugWndMUL::sentLabel, &CDialogDebugWndMUL::sendSpeedLabel);
    }
    static Counted multiWindowReceiving(EndpointWindowsTest& t)
    {
        return counted<CDialogDebugWndMUL>(
            t, {indexOf(0x01), indexOf(0x81)},
            [](auto& w, std::uint32_t n) { return receive(*w.inEngine(), *w.receivePanel(), n); },
            &CDialogDebugWndMUL::receivedLabel, &CDialogDebugWndMUL::receiveSpeedLabel);
    }
};

std::string shown(const QLabel* label)
{
    return label->text().toStdString();
}

struct WindowCase {
    const char* name;
    EndpointWindowsTest::Counted (*open)(EndpointWindowsTest&);
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.name;
}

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
    struct Tick {
        const char* what;
        bool clearFirst;                 // "清空计数" clicked before the bytes move
        std::uint32_t bytes;             // through the window before the tick
        std::chrono::milliseconds after; // the clock moved on before the tick
        const char* total;
        const char* speed;
    };
    const Tick ticks[] = {
        {"first tick", false, 0, 0ms, "0 B", "0.0B/s"},
        {"300 B in 0.5 s", false, 300, 500ms, "300 B", "600.0B/s"},
        {"no time passed: nothing changes", false, 200, 0ms, "300 B", "600.0B/s"},
        {"the 200 B of the tick without time, in 0.25 s", false, 0, 250ms, "500 B", "800.0B/s"},
        {"after clearing, counted from zero", true, 100, 1000ms, "100 B", "100.0B/s"},
    };
    ManualClock clock;
    Counted w = GetParam().open(*this);
    for (const Tick& t : ticks) {
        SCOPED_TRACE(t.what);
        if (t.clearFirst) {
            const std::string before = shown(w.total);
            QTest::mouseClick(w.clear, Qt::LeftButton);
            EXPECT_EQ(shown(w.total), before) << "the labels wait for the next tick";
        }
        if (t.bytes > 0) {
            ASSERT_TRUE(w.move(t.bytes));
        }
        clock.advance(t.after);
        w.tick();
        EXPECT_EQ(shown(w.total), t.total);
        EXPECT_EQ(shown(w.speed), t.speed);
    }
}

const auto caseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(EndpointWindows, TimeOutTest,
                         ::testing::Values(WindowCase{"In", &EndpointWindowsTest::inWindow},
                                           WindowCase{"Out", &EndpointWindowsTest::outWindow},
                                           WindowCase{"Multi", &EndpointWindowsTest::multiWindowSending}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(EndpointWindows, SpeedTest,
                         ::testing::Values(WindowCase{"In", &EndpointWindowsTest::inWindow},
                                           WindowCase{"Out", &EndpointWindowsTest::outWindow},
                                           WindowCase{"MultiSending", &EndpointWindowsTest::multiWindowSending},
                                           WindowCase{"MultiReceiving", &EndpointWindowsTest::multiWindowReceiving}),
                         caseName);

} // namespace
} // namespace valkyn
