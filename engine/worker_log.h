#pragma once
// How worker tasks log: a text is appended to the process-wide LogQueue and WM_LOG_QUEUE tells its
// receiver, which drains the queue on the user-interface thread. Workers never write to the log
// list themselves and never wait for the user-interface thread.
#include <string>

#include "engine/message_bus.h"

namespace valkyn {

class WorkerLog {
public:
    enum class Route {
        OutputPane, // the main frame's output pane, when it exists; else the text waits queued
        Owner,      // the engine's owner window (the loop-test dialog)
    };
    enum class LongText {
        Refuse, // a text of 500 or more characters becomes "格式化字符串失败\n" alone (the engines)
        Cut,    // cut to 499 characters, the error description still follows (the flow runner)
    };

    WorkerLog(Route route, ReceiverId owner, LongText longText) : route_(route), owner_(owner), longText_(longText) {}

    void pushLog(const std::u16string& text) const;
    // text followed by the system's description of the calling thread's last error, read first.
    void logSystemError(std::u16string text) const;

private:
    Route route_;
    ReceiverId owner_;
    LongText longText_;
};

} // namespace valkyn
