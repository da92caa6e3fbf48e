#include "engine/log.h"

#include "engine/app_folders.h"
#include "platform/usb/usb_error.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace valkyn {

std::atomic<void*> MainFrameWindow{nullptr};

namespace {

struct OutputPane {
    std::mutex mutex;
    LogReceiver* pane = nullptr;         // guarded by mutex
    ReceiverId receiverId = kNoReceiver; // guarded by mutex
};

OutputPane& outputPane()
{
    static OutputPane p;
    return p;
}

LogReceiver* currentPane()
{
    if (!MainFrameWindow.load())
        return nullptr;
    auto& p = outputPane();
    std::lock_guard lock(p.mutex);
    return p.pane;
}

struct Queue {
    struct Entry {
        std::string text;
        std::size_t repeats = 1;
    };
    std::mutex mutex; // LogQueueMutex; guards the rest
    std::deque<Entry> texts;
    std::size_t queued = 0;    // repeats counted
    std::uint64_t dropped = 0; // since the last drain
    // Receivers told of the texts since the queue was last emptied: a WM_LOG_QUEUE is on its way
    // to each, or (a drain that stopped early) its receiver goes on draining by itself.
    std::vector<ReceiverId> told;
};

Queue& logQueue()
{
    static Queue q;
    return q;
}

struct DebugOutput {
    std::mutex mutex;
    std::function<void(std::string_view)> output; // guarded by mutex
    std::atomic<unsigned> sequence{0};
};

DebugOutput& debugOutput()
{
    static DebugOutput d;
    return d;
}

void emitDebugLine(std::string line, std::size_t maxChars)
{
    // Cut to the line length, keeping the terminator and never splitting a character.
    if (wideLength(line) > maxChars) {
        const bool crlf = line.ends_with("\r\n");
        std::string_view body = line;
        body.remove_suffix(crlf ? 2 : 1);
        line = truncateToWideLength(body, maxChars - (crlf ? 2 : 1)) + (crlf ? "\r\n" : "\n");
    }
    auto& d = debugOutput();
    std::lock_guard lock(d.mutex);
    if (d.output) {
        d.output(line);
        return;
    }
    std::string_view v = line;
    if (v.ends_with("\r\n"))
        v.remove_suffix(2);
    else if (v.ends_with('\n'))
        v.remove_suffix(1);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(v.size()), v.data());
}

} // namespace

// ---- Output pane ---------------------------------------------------------------------------------

void registerOutputPane(LogReceiver* pane, ReceiverId queueReceiver)
{
    auto& p = outputPane();
    std::lock_guard lock(p.mutex);
    p.pane = pane;
    p.receiverId = queueReceiver;
}

void unregisterOutputPane(LogReceiver* pane)
{
    auto& p = outputPane();
    std::lock_guard lock(p.mutex);
    if (p.pane != pane)
        return;
    p.pane = nullptr;
    p.receiverId = kNoReceiver;
}

ReceiverId outputPaneReceiverId()
{
    if (!MainFrameWindow.load())
        return kNoReceiver;
    auto& p = outputPane();
    std::lock_guard lock(p.mutex);
    return p.pane ? p.receiverId : kNoReceiver;
}

void detail::writeLogEntry(const std::string& text, const LocalTime& time, std::size_t repeats)
{
    LogReceiver* pane = currentPane();
    if (!pane)
        return;
    if (repeats <= 1)
        pane->addLogEntry(text, time);
    else
        pane->addLogEntries(text, time, repeats);
}

void logToOutputText(std::string_view text, std::size_t repeats)
{
    const LocalTime time = localNow();
    detail::writeLogEntry(std::string(text), time, repeats);
}

void logToOutputText(std::string_view text)
{
    const LocalTime time = localNow();
    detail::writeLogEntry(std::string(text), time);
}

void logToOutputText(std::u16string_view text)
{
    const LocalTime time = localNow();
    detail::writeLogEntry(wideToUtf8(text), time);
}

std::string systemErrorSuffix(int code)
{
    const std::string message = usb::usbErrorText(code, bIsChinese.load());
    if (!message.empty())
        return fmt::format("Error message: {}\n", message);
    return fmt::format("Error code: {}\n", code);
}

void logSystemErrorText(std::string_view text, int errorCode)
{
    std::string whole = truncateToWideLength(text, 499);
    whole += systemErrorSuffix(errorCode);
    logToOutputText(whole);
}

// ---- Worker queue --------------------------------------------------------------------------------

std::string LogQueue::droppedText(std::uint64_t dropped)
{
    return fmt::format("{} 条日志来不及显示，已丢弃", dropped);
}

namespace {

// Under the queue's mutex.
void pushLocked(Queue& q, std::string text)
{
    if (!q.texts.empty() && q.texts.back().text == text) {
        ++q.texts.back().repeats;
        ++q.queued;
    } else if (q.texts.size() < LogQueue::kMaxTexts) {
        q.texts.push_back({std::move(text), 1});
        ++q.queued;
    } else {
        ++q.dropped;
    }
}

// Takes up to `max` entries from the front, then, once the queue is empty, the text about dropped
// texts; the receivers told are forgotten then, so that the next push tells its receiver again.
// Returns whether the queue was emptied.
bool takeLocked(Queue& q, std::size_t max, std::vector<Queue::Entry>& out)
{
    for (std::size_t i = 0; i < max && !q.texts.empty(); ++i) {
        q.queued -= q.texts.front().repeats;
        out.push_back(std::move(q.texts.front()));
        q.texts.pop_front();
    }
    if (!q.texts.empty())
        return false;
    q.queued = 0;
    if (q.dropped > 0) {
        out.push_back({LogQueue::droppedText(q.dropped), 1});
        q.dropped = 0;
    }
    q.told.clear();
    return true;
}

} // namespace

void LogQueue::push(std::string text)
{
    auto& q = logQueue();
    std::lock_guard lock(q.mutex);
    pushLocked(q, std::move(text));
}

void LogQueue::push(std::u16string_view text)
{
    push(wideToUtf8(text));
}

std::size_t LogQueue::drain(const std::function<void(const std::string&, std::size_t)>& write)
{
    // What is queued now: texts that come while they are written wait for the next drain, so that
    // workers never wait for the list and a flood cannot keep one drain going.
    std::vector<Queue::Entry> taken;
    {
        auto& q = logQueue();
        std::lock_guard lock(q.mutex);
        takeLocked(q, q.texts.size(), taken);
    }
    std::size_t n = 0;
    for (const Queue::Entry& entry : taken) {
        if (write)
            write(entry.text, entry.repeats);
        n += entry.repeats;
    }
    return n;
}

LogQueue::Slice LogQueue::drainFor(const std::function<void(const std::string&, std::size_t)>& write,
                                   std::chrono::steady_clock::duration budget)
{
    // Taken a few at a time, the clock read between them: a text the output pane writes costs
    // tens of microseconds on a busy machine (it is measured for the list's width), so a larger
    // step ran the slice milliseconds past its end.
    constexpr std::size_t kStep = 16;
    const auto end = std::chrono::steady_clock::now() + budget;
    Slice slice;
    std::vector<Queue::Entry> taken;
    for (;;) {
        taken.clear();
        bool emptied = false;
        {
            auto& q = logQueue();
            std::lock_guard lock(q.mutex);
            emptied = takeLocked(q, kStep, taken);
        }
        for (const Queue::Entry& entry : taken) {
            if (write)
                write(entry.text, entry.repeats);
            slice.written += entry.repeats;
        }
        if (emptied)
            return slice;
        if (std::chrono::steady_clock::now() >= end) {
            slice.more = true;
            return slice;
        }
    }
}

std::size_t LogQueue::drain(const std::function<void(const std::string&)>& write)
{
    return drain([&write](const std::string& text, std::size_t repeats) {
        if (!write)
            return;
        for (std::size_t i = 0; i < repeats; ++i)
            write(text);
    });
}

std::size_t LogQueue::size()
{
    auto& q = logQueue();
    std::lock_guard lock(q.mutex);
    return q.queued;
}

void LogQueue::clear()
{
    auto& q = logQueue();
    std::lock_guard lock(q.mutex);
    q.texts.clear();
    q.queued = 0;
    q.dropped = 0;
    q.told.clear();
}

void pushLog(std::string text, ReceiverId receiver)
{
    auto& q = logQueue();
    bool tell = false;
    {
        std::lock_guard lock(q.mutex);
        pushLocked(q, std::move(text));
        tell = receiver != kNoReceiver && std::find(q.told.begin(), q.told.end(), receiver) == q.told.end();
        if (tell)
            q.told.push_back(receiver);
    }
    if (tell && !MessageBus::post(receiver, WM_LOG_QUEUE, 0, 0)) {
        // Nobody has that id now: the next push tries again.
        std::lock_guard lock(q.mutex);
        std::erase(q.told, receiver);
    }
}

void pushLog(std::string text)
{
    pushLog(std::move(text), outputPaneReceiverId());
}

bool postLogQueueToOutputPane()
{
    const ReceiverId id = outputPaneReceiverId();
    return id != kNoReceiver && MessageBus::post(id, WM_LOG_QUEUE, 0, 0);
}

void pushLog(std::u16string_view text)
{
    pushLog(wideToUtf8(text));
}

namespace {
void writeToOutput(const std::string& text, std::size_t repeats)
{
    logToOutputText(text, repeats);
}
} // namespace

std::size_t drainLogQueueToOutput()
{
    return LogQueue::drain(writeToOutput);
}

bool drainLogQueueToOutputFor(std::chrono::steady_clock::duration budget)
{
    return LogQueue::drainFor(writeToOutput, budget).more;
}

// ---- Debug traces --------------------------------------------------------------------------------

void detail::writeDebugTrace(std::string_view text, const LocalTime& time)
{
    const unsigned seq = debugOutput().sequence.fetch_add(1);
    std::string line =
        fmt::format("{:03}.{:02}:{:02}:{:02}:{:03}>> ", seq, time.hour, time.minute, time.second, time.millisecond);
    line += text;
    line += "\r\n";
    emitDebugLine(std::move(line), 4095);
}

void debugTraceText(std::string_view text)
{
    detail::writeDebugTrace(text, localNow());
}

void debugTraceText(std::u16string_view text)
{
    detail::writeDebugTrace(wideToUtf8(text), localNow());
}

void traceLastError(const char* file, int line)
{
    const int error = sys::lastError();
    const std::string message = usb::usbErrorText(error, bIsChinese.load());
    const std::string_view fileText = file ? file : "";
    std::string text;
    if (!message.empty())
        text = fmt::format("File: {}, Line {}\r\nGetLastError 0x{:x} {} {}\n", fileText, line,
                           static_cast<unsigned>(error), static_cast<unsigned>(error), message);
    else
        text = fmt::format("File: {}, Line {}\r\nGetLastError 0x{:x} {}\r\n", fileText, line,
                           static_cast<unsigned>(error), static_cast<unsigned>(error));
    emitDebugLine(std::move(text), 1023);
}

void setDebugOutput(std::function<void(std::string_view line)> output)
{
    auto& d = debugOutput();
    std::lock_guard lock(d.mutex);
    d.output = std::move(output);
}

} // namespace valkyn
