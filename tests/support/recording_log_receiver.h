#pragma once
// Stands in for the main frame and its output pane: while it lives, logToOutput, logSystemError and
// the workers' pushLog reach it. It records every text exactly as written (without prefix) and keeps
// a LogList with the prefixed lines and repeat counts. On WM_LOG_QUEUE (MessageBus::deliverPending
// in Qt-free tests) it drains LogQueue as the output pane does.
//
//   RecordingLogReceiver log;
//   ... code under test ...
//   MessageBus::deliverPending();          // lets queued worker texts arrive
//   EXPECT_EQ(log.texts(), (std::vector<std::string>{"EP:1 OUT端点发送失败Error code: 5\n"}));
#include "engine/log.h"
#include "engine/log_list.h"
#include "engine/message_bus.h"

#include <mutex>
#include <string>
#include <vector>

namespace valkyn::test {

class RecordingLogReceiver : public LogReceiver, public MessageReceiver {
public:
    // Clears LogQueue first so that texts of earlier tests do not leak in.
    RecordingLogReceiver();
    ~RecordingLogReceiver() override;
    RecordingLogReceiver(const RecordingLogReceiver&) = delete;
    RecordingLogReceiver& operator=(const RecordingLogReceiver&) = delete;

    void addLogEntry(const std::string& text, const LocalTime& time) override;
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;

    std::vector<std::string> texts() const;
    std::vector<std::string> lines() const; // with prefixes and repeat counts
    std::string lastText() const;           // empty when nothing was written
    std::string allTexts() const;           // every text, a line each, for a failure message
    void clear();
    ReceiverId receiverId() const { return id_; }
    // WM_LOG_QUEUE messages handled so far.
    int queueMessages() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    LogList list_;
    int queueMessages_ = 0;
    void* previousFrame_;
    ReceiverId id_ = kNoReceiver;
};

// Records debug trace lines (debugTrace, traceLastError) instead of writing them to standard error.
class RecordingDebugOutput {
public:
    RecordingDebugOutput();
    ~RecordingDebugOutput();
    RecordingDebugOutput(const RecordingDebugOutput&) = delete;
    RecordingDebugOutput& operator=(const RecordingDebugOutput&) = delete;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace valkyn::test
