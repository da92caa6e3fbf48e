#pragma once
// What the debug windows and their panels share: the driver time-outs set when a window opens,
// the configuration made from an endpoint record, what the panels' start, stop and file-send
// requests do on an engine, the counter sampling of their timers, and how a save of the capture
// data and a refused save target are reported.
#include "display/widgets/save_question.h"
#include "engine/save_target.h"
#include "engine/transfer_records.h"
#include "engine/usb_endpoints.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QWidget;

namespace valkyn {

struct CaptureCopyResult;

// KX790SetTimeoutEx with the four time-outs of the settings, in the driver's order, on the device
// model's handle; a refusal logs "启用读写超时失败!".
void setDriverTimeouts();

// The configuration of a transfer on an endpoint: number, type and direction copied, the data
// length the endpoint's maximum packet size, single transfers 500 ms apart.
EpCfgInfoEx configForEndpoint(const EndpointInfo& endpoint);

// Logs "当前已有发送任务正在执行，请在当前任务结束后重试.\n": a send refused because another send of
// the window runs.
void logSendBusy();

// A send panel's file-send request on a window's engine: a stop ends the engine's running task; a
// start while the window's send loop runs only logs logSendBusy, else the configuration becomes
// the window's (stored) and its file is sent, unless it names none.
template <class Engine>
void requestFileSend(Engine& engine, bool start, bool sendRunning, EpCfgInfoEx& stored, const EpCfgInfoEx& config)
{
    if (!start) {
        engine.stopThread();
        return;
    }
    // One task at a time: a file send beside a running send would interleave the two streams.
    if (sendRunning) {
        logSendBusy();
        return;
    }
    stored = config;
    if (!stored.filePath.empty())
        engine.startFileThread(stored, stored.filePath);
}

// A panel's start or stop request on a window's engine: a start makes the configuration the
// window's (stored) and runs it with startLoop, the engine's start of that loop; a stop ends the
// engine's running task.
template <class Engine, class Start>
void requestLoop(Engine& engine, bool start, EpCfgInfoEx& stored, const EpCfgInfoEx& config, Start startLoop)
{
    if (!start) {
        engine.stopThread();
        return;
    }
    stored = config;
    (engine.*startLoop)(stored);
}

// Tells how a save of capture pieces went: a refused save in a message box (it wrote nothing), and
// each target that could not be written in a log line "<name>: 保存文件失败 <target>: <reason>".
void reportCaptureSave(QWidget* parent, const QString& name, const CaptureCopyResult& result);

// For a file chosen now and written later (a real-time save, the loop test's received data): shows
// the refusal (showSaveRefusal) and returns true when the file cannot be a save target; a missing
// file can.
bool refuseUnsuitableSaveTarget(QWidget* parent, const QString& path);

// Turns a byte counter read at timer ticks into a total and a speed text.
class SpeedMeter {
public:
    struct Texts {
        QString total; // "%lld B"
        QString speed; // formatSpeed
    };
    using Clock = std::chrono::steady_clock;

    // The time the windows' timers sample at: the steady clock, unless a test drives its own in
    // its place (an empty function gives the steady clock back). User-interface thread only.
    static Clock::time_point now();
    static void setClock(std::function<Clock::time_point()> clock);

    // Nothing when no microsecond has passed since the last sample.
    std::optional<Texts> sample(std::uint64_t count, Clock::time_point now);
    // The next speed is measured from a count of zero (the counters were cleared).
    void resetCount() { lastCount_ = 0; }

private:
    Clock::time_point last_{};
    std::uint64_t lastCount_ = 0;
};

} // namespace valkyn
