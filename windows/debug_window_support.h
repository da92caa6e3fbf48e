#pragma once
// What the IN, OUT and multi-endpoint windows share: the driver time-outs set when a window opens,
// the configuration made from an endpoint record, the counter sampling of their timers, and how a
// save of the capture data is reported.
#include "engine/transfer_records.h"
#include "engine/usb_endpoints.h"

#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace valkyn {

struct CaptureCopyResult;

// KX790SetTimeoutEx with the four time-outs of the settings, in the driver's order, on the device
// model's handle; a refusal logs "启用读写超时失败!".
void setDriverTimeouts();

// The configuration of a transfer on an endpoint: number, type and direction copied, the data
// length the endpoint's maximum packet size, single transfers 500 ms apart.
EpCfgInfoEx configForEndpoint(const EndpointInfo& endpoint);

// The row of a window's total and speed: "<caption>" total, "<caption>" speed, and "清空计数" at
// the right.
struct CounterRow {
    QHBoxLayout* layout = nullptr;
    QLabel* total = nullptr;
    QLabel* speed = nullptr;
    QPushButton* clear = nullptr;
};
CounterRow makeCounterRow(QWidget* parent, const QString& totalCaption, const QString& speedCaption);

// The line a window made without an endpoint shows above its controls (object name "noEndpoint").
QLabel* makeNoEndpointLabel(QWidget* parent);

// Tells how a save of capture pieces went: a refused save in a message box (it wrote nothing), and
// each target that could not be written in a log line "<name>: 保存文件失败 <target>: <reason>".
void reportCaptureSave(QWidget* parent, const QString& name, const CaptureCopyResult& result);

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
