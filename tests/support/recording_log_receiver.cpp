/*
 * Registers the object with the message bus and as the output pane, so log texts reach addLogEntry
 * either directly or when a WM_LOG_QUEUE message drains LogQueue. Every accessor and mutator takes
 * the one mutex, so texts written on one thread and read on another stay consistent.
 * RecordingDebugOutput hooks the debug sink for its lifetime in the same way.
 */
#include "tests/support/recording_log_receiver.h"

namespace valkyn::test {

namespace {
int gFrameStandIn; // only its address is used: a non-null main frame
}

RecordingLogReceiver::RecordingLogReceiver() : previousFrame_(MainFrameWindow.load())
{
    LogQueue::clear();
    // The placeholder is stored only when no frame is present. The destructor stores back the
    // saved value, so an existing frame survives.
    if (!previousFrame_)
        MainFrameWindow.store(&gFrameStandIn);
    id_ = MessageBus::registerReceiver(this);
    registerOutputPane(this, id_);
}

RecordingLogReceiver::~RecordingLogReceiver()
{
    // Teardown reverses construction: the pane is detached, then the bus id is released, then the
    // frame is restored.
    unregisterOutputPane(this);
    MessageBus::unregisterReceiver(id_);
    MainFrameWindow.store(previousFrame_);
}

void RecordingLogReceiver::addLogEntry(const std::string& text, const LocalTime& time)
{
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    list_.append(text, time);
}

void RecordingLogReceiver::handleMessage(std::uint32_t message, std::uint64_t, std::int64_t)
{
    // Other messages are ignored. The lock is released before draining, so texts the drain
    // delivers can take it again in addLogEntry.
    if (message != WM_LOG_QUEUE)
        return;
    {
        std::lock_guard lock(mutex_);
        ++queueMessages_;
    }
    drainLogQueueToOutput();
}

std::vector<std::string> RecordingLogReceiver::texts() const
{
    std::lock_guard lock(mutex_);
    return texts_;
}

std::vector<std::string> RecordingLogReceiver::lines() const
{
    std::lock_guard lock(mutex_);
    return list_.lines();
}

std::string RecordingLogReceiver::lastText() const
{
    std::lock_guard lock(mutex_);
    return texts_.empty() ? std::string() : texts_.back();
}

std::string RecordingLogReceiver::allTexts() const
{
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& text : texts_)
        all += text + "\n";
    return all;
}

void RecordingLogReceiver::clear()
{
    std::lock_guard lock(mutex_);
    texts_.clear();
    // Assigning a fresh list drops its lines and repeat counts along with the texts.
    list_ = LogList();
}

int RecordingLogReceiver::queueMessages() const
{
    std::lock_guard lock(mutex_);
    return queueMessages_;
}

RecordingDebugOutput::RecordingDebugOutput()
{
    // Each trace line is copied into lines_ under the lock.
    setDebugOutput([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

RecordingDebugOutput::~RecordingDebugOutput()
{
    setDebugOutput({});
}

std::vector<std::string> RecordingDebugOutput::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

} // namespace valkyn::test
