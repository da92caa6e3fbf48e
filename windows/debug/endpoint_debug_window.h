#pragma once
// EndpointDebugWindow, the part that the IN, OUT and multi-endpoint windows share (with
// SingleEndpointWindow for the windows of one endpoint): it owns the window's counter row, its
// timer, its engines' reports and its uses of endpoint indices.
#include "engine/message_bus.h"
#include "engine/transfer_records.h"
#include "windows/debug_window.h"
#include "windows/debug_window_support.h"
#include "windows/window_prompt.h"

#include <QString>
#include <QTimer>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace valkyn {

class speeder;

// The window of one or two endpoints whose engines report their tasks with WM_THREAD_STATE: it
// holds the window's name and opening size, is the engines' owner (their reports and message
// boxes come here), shows the engines' byte counters in its counter row at every tick of its
// timer, and keeps the window's uses of endpoint indices in the EndpointRegistry.
class EndpointDebugWindow : public DebugWindow, public MessageReceiver {
    Q_OBJECT
public:
    // Gives back every use of an endpoint index the window still holds, whatever reports never
    // arrived.
    ~EndpointDebugWindow() override;

    QSize initialClientSize() const override { return clientSize_; }
    int kind() const final { return kind_; }

    // WM_THREAD_STATE goes to OnThreadState; other messages are ignored.
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) final;
    // A task started (state non-zero) or ended: the counters are brought up to date first, then
    // the window answers the report.
    void OnThreadState(std::uint64_t task, std::int64_t state);
    // The timer's tick: every counter's total and speed since the last tick.
    void OnTimer();
    // "清空计数": the engines' byte counters start from zero, and so does the next speed.
    void OnBnClickedClearCount();

    // The selection title of SelectedEndpoints when the window was made: its engines' name too.
    const QString& name() const { return name_; }
    QPushButton* clearCountButton() const { return clearCount_; }
    ReceiverId receiverId() const { return receiver_.id(); }

protected:
    // kind: the window's kDebugWindow* constant.
    EndpointDebugWindow(QWidget* parent, int kind);

    // The window's answer to a task's start or end report.
    virtual void taskStateChanged(std::uint64_t task, std::int64_t state) = 0;

    // The owner handed to the window's engines.
    EngineOwner engineOwner();

    // One figure of the counter row: its caption and the text it shows until the first tick.
    struct CounterField {
        QString caption;
        QString initial;
    };
    struct CounterRow {
        QHBoxLayout* layout = nullptr;
        std::vector<QLabel*> values; // in the order of the fields
    };
    // The counter row: each field's caption and value (gap more pixels between two fields), then
    // "清空计数" at the right. Every value label is at least as wide as widthSample.
    CounterRow makeCounterRow(std::initializer_list<CounterField> fields, const QString& widthSample, int gap);
    // From now on each tick shows the sent or received bytes of counters in total and speed, in
    // the order of these calls; no counters count nothing and show zero.
    void countBytes(speeder* counters, bool sent, QLabel* total, QLabel* speed);
    // The timer ticks every periodMs.
    void startCounting(int periodMs);
    // No more ticks, and the counters are forgotten: the first thing a window does when it goes,
    // before its engines go.
    void stopCounting();

    // The window's uses of endpoint indices in the EndpointRegistry: one use more, or one fewer
    // (nothing when the window holds none of the index). Nothing happens without an index.
    void useEndpoint(std::optional<int> index, bool use);
    // One use of the index while the task runs: taken at the first start report of the task,
    // given back at its end report.
    void holdWhileRunning(std::uint64_t task, std::optional<int> index, bool running);

    QString name_;
    QSize clientSize_;

private:
    const int kind_;
    struct Counter {
        speeder* counters = nullptr;
        bool sent = false;
        QLabel* total = nullptr;
        QLabel* speed = nullptr;
        std::uint64_t count = 0; // read at the last tick
        SpeedMeter meter;
    };

    ScopedReceiver receiver_{this};
    WindowPrompt prompt_{this};
    QTimer timer_;
    QPushButton* clearCount_ = nullptr;
    std::vector<Counter> counters_;
    std::vector<int> held_;                // one element per use
    std::set<std::uint64_t> holdingTasks_; // the tasks of holdWhileRunning that hold their index
};

// The window of one endpoint (the IN and OUT windows): the endpoint's index and transfer
// configuration, and a counter row of one total and speed. Made without an endpoint (a new
// document from the file commands), it says so above its controls and starts nothing.
class SingleEndpointWindow : public EndpointDebugWindow {
    Q_OBJECT
public:
    // False when the window was made without an endpoint.
    bool hasEndpoint() const { return endpointIndex_.has_value(); }
    int endpointIndex() const { return endpointIndex_.value_or(-1); }
    QLabel* totalLabel() const { return total_; }
    QLabel* speedLabel() const { return speed_; }

protected:
    using EndpointDebugWindow::EndpointDebugWindow;

    // The window's own layout, led without an endpoint by the line that says so (object name
    // "noEndpoint").
    QVBoxLayout* makeWindowLayout();
    // The counter row: "<totalCaption>" total, "<speedCaption>" speed, and "清空计数" at the right.
    QHBoxLayout* makeTotalSpeedRow(const QString& totalCaption, const QString& speedCaption);
    // Each tick, every periodMs, shows the sent or received bytes of counters (none without an
    // engine) in the row.
    void startCounting(speeder* counters, bool sent, int periodMs);

    std::optional<int> endpointIndex_;
    EpCfgInfoEx config_;

private:
    QLabel* total_ = nullptr;
    QLabel* speed_ = nullptr;
};

} // namespace valkyn
