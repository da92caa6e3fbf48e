/*
 * Implements the part shared by the endpoint debug windows. Byte counters registered with
 * countBytes are read at each timer tick, and each one's total and speed are written into its pair
 * of labels. startCounting starts the ticks; stopCounting stops them and drops the counters. A
 * thread-state message first refreshes the counters and then goes to the subclass's
 * taskStateChanged. Each use of an endpoint index taken through useEndpoint or holdWhileRunning is
 * recorded in held_, so the destructor can give back whatever is still held.
 */
#include "windows/debug/endpoint_debug_window.h"

#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/speeder.h"
#include "settings/setting_info.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace valkyn {

// The name is taken once, from the selection title at construction, so later selection changes do
// not rename the window.
EndpointDebugWindow::EndpointDebugWindow(QWidget* parent, int kind)
    : DebugWindow(parent),
      name_(QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints))),
      kind_(kind)
{
    // Connected here, but nothing ticks until startCounting.
    connect(&timer_, &QTimer::timeout, this, &EndpointDebugWindow::OnTimer);
}

EndpointDebugWindow::~EndpointDebugWindow()
{
    // held_ has one element per use, so an index taken twice is removed twice.
    for (const int index : held_)
        EndpointRegistry::instance().remove(index);
}

void EndpointDebugWindow::handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    if (message == WM_THREAD_STATE)
        OnThreadState(wparam, lparam);
}

void EndpointDebugWindow::OnThreadState(std::uint64_t task, std::int64_t state)
{
    // Refreshing first means an ending task's final figures are shown even if the subclass's
    // answer stops counting and clears counters_.
    OnTimer();
    taskStateChanged(task, state);
}

void EndpointDebugWindow::OnTimer()
{
    // Every counter is read first, and only then is one common time taken, so all meters in a tick
    // sample at the same instant.
    for (Counter& counter : counters_) {
        std::uint64_t sent = 0, received = 0;
        if (counter.counters)
            counter.counters->getCounts(sent, received);
        // Picks the sent or the received figure: sent=true with counts 1000 sent and 200 received
        // gives 1000. A counter without a speeder keeps 0.
        counter.count = counter.sent ? sent : received;
    }
    const auto now = SpeedMeter::now();
    for (Counter& counter : counters_) {
        // When no microsecond has passed, sample gives nothing and the labels keep their previous
        // text.
        if (const auto texts = counter.meter.sample(counter.count, now)) {
            counter.total->setText(texts->total);
            counter.speed->setText(texts->speed);
        }
    }
}

void EndpointDebugWindow::OnBnClickedClearCount()
{
    for (Counter& counter : counters_)
        if (counter.counters)
            counter.counters->reset();
    // The meters restart from zero too. Otherwise the next speed is (new small count minus old
    // large count) / elapsed, a negative figure.
    for (Counter& counter : counters_)
        counter.meter.resetCount();
}

EngineOwner EndpointDebugWindow::engineOwner()
{
    // The receiver id routes the engines' reports to handleMessage, and prompt_ shows their
    // message boxes. The language flag is read when this is called.
    EngineOwner owner;
    owner.window = receiver_.id();
    owner.prompt = &prompt_;
    owner.chinese = bIsChinese.load();
    return owner;
}

// All value labels are made first, then the layout pairs each caption with its value in field
// order. clearCount_ becomes this row's button.
EndpointDebugWindow::CounterRow EndpointDebugWindow::makeCounterRow(std::initializer_list<CounterField> fields,
                                                                    const QString& widthSample, int gap)
{
    CounterRow row;
    for (const CounterField& field : fields) {
        auto* label = new QLabel(field.initial, this);
        // The minimum width comes from widthSample, so growing figures do not shift the captions
        // after them.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(widthSample));
        label->setTextFormat(Qt::PlainText);
        row.values.push_back(label);
    }
    clearCount_ = new QPushButton(QStringLiteral("清空计数"), this);
    connect(clearCount_, &QPushButton::clicked, this, &EndpointDebugWindow::OnBnClickedClearCount);
    row.layout = new QHBoxLayout;
    // Walks values in step with fields, since both follow the same order.
    auto value = row.values.begin();
    for (const CounterField& field : fields) {
        // Spacing goes only between fields: with two fields and gap 16, the row is caption1
        // value1, 16 px, caption2 value2, stretch, button.
        if (gap > 0 && value != row.values.begin())
            row.layout->addSpacing(gap);
        row.layout->addWidget(new QLabel(field.caption, this));
        row.layout->addWidget(*value++);
    }
    row.layout->addStretch(1);
    row.layout->addWidget(clearCount_);
    return row;
}

void EndpointDebugWindow::countBytes(speeder* counters, bool sent, QLabel* total, QLabel* speed)
{
    Counter counter;
    counter.counters = counters;
    counter.sent = sent;
    counter.total = total;
    counter.speed = speed;
    counters_.push_back(counter);
}

void EndpointDebugWindow::startCounting(int periodMs)
{
    timer_.start(periodMs);
}

void EndpointDebugWindow::stopCounting()
{
    timer_.stop();
    // The counters are dropped so no later tick reads the speeders of engines that are going away.
    counters_.clear();
}

void EndpointDebugWindow::useEndpoint(std::optional<int> index, bool use)
{
    if (!index)
        return;
    if (use) {
        EndpointRegistry::instance().add(*index);
        held_.push_back(*index);
        return;
    }
    // A release of an index this window does not hold changes nothing in the registry.
    const auto it = std::find(held_.begin(), held_.end(), *index);
    if (it == held_.end())
        return;
    held_.erase(it);
    EndpointRegistry::instance().remove(*index);
}

void EndpointDebugWindow::holdWhileRunning(std::uint64_t task, std::optional<int> index, bool running)
{
    // Nothing happens when the task is already in the requested state. A second start report takes
    // no second use, and an end report for a task not holding gives nothing back.
    if (!index || holdingTasks_.contains(task) == running)
        return;
    useEndpoint(index, running);
    if (running)
        holdingTasks_.insert(task);
    else
        holdingTasks_.erase(task);
}

QVBoxLayout* SingleEndpointWindow::makeWindowLayout()
{
    auto* layout = new QVBoxLayout(this);
    if (!endpointIndex_) {
        // Shown only when the window has no endpoint; the layout is returned either way.
        auto* label = new QLabel(bIsChinese ? QStringLiteral("该窗口没有可调试的端点。")
                                            : QStringLiteral("This window has no endpoint to debug."),
                                 this);
        label->setObjectName(QStringLiteral("noEndpoint"));
        layout->addWidget(label);
    }
    return layout;
}

QHBoxLayout* SingleEndpointWindow::makeTotalSpeedRow(const QString& totalCaption, const QString& speedCaption)
{
    // Two fields, each value at least as wide as thirteen digits plus " B", with 16 px between
    // them.
    const CounterRow row =
        makeCounterRow({{totalCaption, QStringLiteral("0B")}, {speedCaption, QStringLiteral("0B/s")}},
                       QStringLiteral("0000000000000 B"), 16);
    // values follows field order: [0] is the total label, [1] the speed label.
    total_ = row.values[0];
    speed_ = row.values[1];
    return row.layout;
}

void SingleEndpointWindow::startCounting(speeder* counters, bool sent, int periodMs)
{
    // The counter is registered before the timer starts, so the first tick already shows it.
    countBytes(counters, sent, total_, speed_);
    EndpointDebugWindow::startCounting(periodMs);
}

} // namespace valkyn
