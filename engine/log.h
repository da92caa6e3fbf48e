#pragma once
// Log entries of the output pane, the queue through which worker tasks hand log texts to the
// user-interface thread, and the debug traces.
//
// Log texts are UTF-8 (std::string); wide overloads convert. A text is never used as a format:
// formats are fmt "{}" texts known at compile time (or wrapped in fmt::runtime), ready-made texts go
// through the *Text forms, so "100%" or "{x}" arrives unchanged.
//
// Who does what:
//  - logToOutput / logToOutputText (user-interface thread only): read the local time first, format,
//    and hand text + time to the registered output pane (LogReceiver::addLogEntry). While
//    MainFrameWindow is null or no pane is registered the entry is dropped and nothing changes.
//  - The pane keeps a LogList (engine/log_list.h): it makes the "{:02}:{:02}:{:02}:{:03}>> " prefix
//    and applies the repeat rule (a text equal to the previous one replaces the last entry, followed
//    by " (n)"). The pane widget only shows what its LogList holds. The loop-test dialog keeps a
//    LogList of its own (its repeat state is its own).
//  - Worker tasks: pushLog(text) appends to LogQueue under its mutex, releases it, then posts
//    WM_LOG_QUEUE (0, 0) to the output pane's receiver id when the main frame and its pane exist;
//    pushLog(text, receiver) posts to an owner of its own (the loop-test dialog's engines). A
//    receiver is told once until the queue has been emptied: a flood of texts makes one message,
//    not one per text, so that the event loop is free to show them.
//  - Receivers, on WM_LOG_QUEUE: the output pane drains a slice at a time
//    (drainLogQueueToOutputFor) and goes on in the next turn of the event loop while texts are
//    left; the loop-test dialog calls LogQueue::drain with a writer into its own LogList. A drain
//    takes texts under the queue's mutex and writes them with it released; it takes every text
//    present, whoever queued it.
#include "engine/message_bus.h"
#include "engine/text_utils.h"
#include "engine/time_utils.h"
#include "platform/sys/last_error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace valkyn {

// The process-wide pointer to the main frame: null until the frame exists. The main frame sets it
// when it is created and clears it when it goes; the log layer only tests it for null.
extern std::atomic<void*> MainFrameWindow;

// What the output pane implements.
class LogReceiver {
public:
    virtual ~LogReceiver() = default;
    // User-interface thread. `text` is final (never formatted again); `time` was read before it was
    // formatted and gives the entry's prefix.
    virtual void addLogEntry(const std::string& text, const LocalTime& time) = 0;
    // The same text written `repeats` times in a row (a text queued repeatedly), in one step.
    virtual void addLogEntries(const std::string& text, const LocalTime& time, std::size_t repeats)
    {
        for (std::size_t i = 0; i < repeats; ++i)
            addLogEntry(text, time);
    }
};

// The output pane registers itself (user-interface thread) with the id under which it receives
// WM_LOG_QUEUE from the message bus, and unregisters before it is destroyed. Guarded by a mutex:
// workers read the id from their threads.
void registerOutputPane(LogReceiver* pane, ReceiverId queueReceiver);
void unregisterOutputPane(LogReceiver* pane);
// The pane's receiver id when the main frame and its pane exist, else kNoReceiver.
ReceiverId outputPaneReceiverId();

class ScopedOutputPane {
public:
    ScopedOutputPane(LogReceiver* pane, ReceiverId queueReceiver) : pane_(pane)
    {
        registerOutputPane(pane, queueReceiver);
    }
    ~ScopedOutputPane() { unregisterOutputPane(pane_); }
    ScopedOutputPane(const ScopedOutputPane&) = delete;
    ScopedOutputPane& operator=(const ScopedOutputPane&) = delete;

private:
    LogReceiver* pane_;
};

// The entry written when a run-time format does not match its arguments.
inline constexpr std::string_view kFormatFailedText = "格式化字符串失败\n";

namespace detail {
void writeLogEntry(const std::string& text, const LocalTime& time, std::size_t repeats = 1);
void writeDebugTrace(std::string_view text, const LocalTime& time);
} // namespace detail

// ---- Output pane entries (user-interface thread) -------------------------------------------------

// A ready-made text, written without formatting.
void logToOutputText(std::string_view text);
void logToOutputText(std::u16string_view text);
// The same text `repeats` times in a row, in one step.
void logToOutputText(std::string_view text, std::size_t repeats);

template <typename... A>
void logToOutput(fmt::format_string<detail::FmtArg<A>...> format, A&&... args)
{
    const LocalTime time = localNow();
    bool ok = true;
    std::string text = detail::formatUtf8<A...>(ok, format, std::forward<A>(args)...);
    detail::writeLogEntry(ok ? text : std::string(kFormatFailedText), time);
}

// A wide text is written as it stands (there are no wide formats).
inline void logToOutput(std::u16string_view text)
{
    logToOutputText(text);
}

// "Error message: {}\n" with the system's text of `code` (a halted endpoint named as such, in the
// language bIsChinese chooses: see usb::usbErrorText), or "Error code: {}\n" with its decimal
// number when there is no text.
std::string systemErrorSuffix(int code);

// The text cut to 499 characters, the description of `errorCode` appended, written ready-made.
void logSystemErrorText(std::string_view text, int errorCode);

// As logToOutput, with the system's text of this thread's last error (valkyn::sys::lastError, read
// before anything else) added.
template <typename... A>
void logSystemError(fmt::format_string<detail::FmtArg<A>...> format, A&&... args)
{
    const int error = sys::lastError();
    bool ok = true;
    std::string text = detail::formatUtf8<A...>(ok, format, std::forward<A>(args)...);
    logSystemErrorText(ok ? text : std::string(kFormatFailedText), error);
}

// ---- Worker queue ------------------------------------------------------------------------------

// Bounded, so that workers that log faster than the user-interface thread drains cannot grow it
// without limit: a text equal to the last one queued only counts a repeat, and once kMaxTexts
// different texts wait, further texts are dropped; the next drain ends with one text saying how
// many (kDroppedText).
class LogQueue {
public:
    static constexpr std::size_t kMaxTexts = 10000;
    // "{} 条日志来不及显示，已丢弃" with the number of texts dropped.
    static std::string droppedText(std::uint64_t dropped);

    // Any thread: appends at the back under the queue's mutex.
    static void push(std::string text);
    static void push(std::u16string_view text);
    // Takes every text queued now and writes each from the front, in order, then the text about
    // dropped texts, if any; texts queued while it writes wait for the next drain. A text queued n
    // times in a row is written with repeats n (the one-argument writer gets it n times). Returns
    // how many texts were written, repeats counted. User-interface thread.
    static std::size_t drain(const std::function<void(const std::string&, std::size_t repeats)>& write);
    static std::size_t drain(const std::function<void(const std::string&)>& write);

    struct Slice {
        std::size_t written = 0; // repeats counted
        bool more = false;       // texts are left: the receiver that drained goes on by itself
    };
    // As drain, but stops once `budget` has passed (checked after every few texts) and leaves the
    // rest queued. While texts are left, pushes tell no receiver that was told before: the one that
    // drained has to come back (in the next turn of its event loop) until the queue is empty.
    static Slice drainFor(const std::function<void(const std::string&, std::size_t repeats)>& write,
                          std::chrono::steady_clock::duration budget);
    // Texts waiting, repeats counted.
    static std::size_t size();
    static void clear();
};

// Worker tasks: queue the text, then (mutex released) post WM_LOG_QUEUE to the output pane when the
// main frame and its pane exist and the pane has not been told since the queue was last emptied;
// otherwise the text waits for the next drain.
void pushLog(std::string text);
void pushLog(std::u16string_view text);
// The same, posting to `receiver` (the loop-test dialog); kNoReceiver posts nothing.
void pushLog(std::string text, ReceiverId receiver);

// Posts WM_LOG_QUEUE (0, 0) to the output pane when the main frame and its pane exist (after a
// push, with the queue's mutex released). False when nothing was posted.
bool postLogQueueToOutputPane();

// Drains the queue, each text through logToOutputText.
std::size_t drainLogQueueToOutput();
// The output pane's WM_LOG_QUEUE handler: as drainLogQueueToOutput for at most `budget`; true when
// texts are left (the pane goes on in its next turn).
bool drainLogQueueToOutputFor(std::chrono::steady_clock::duration budget);

// ---- Debug traces ------------------------------------------------------------------------------
// One line "%03d.%02d:%02d:%02d:%03d>> " (sequence number, local time) + text + "\r\n", at most
// 4095 characters, to the debug output (standard error unless replaced).

void debugTraceText(std::string_view text);
void debugTraceText(std::u16string_view text);
// A wide text is written as it stands (there are no wide formats).
inline void debugTrace(std::u16string_view text)
{
    debugTraceText(text);
}

template <typename... A>
void debugTrace(fmt::format_string<detail::FmtArg<A>...> format, A&&... args)
{
    const LocalTime time = localNow();
    bool ok = true;
    std::string text = detail::formatUtf8<A...>(ok, format, std::forward<A>(args)...);
    detail::writeDebugTrace(ok ? text : std::string(kFormatFailedText), time);
}

// "File: {}, Line {}\r\nGetLastError 0x{:x} {} {}\n" with this thread's last error and its text
// (without the text: "...0x{:x} {}\r\n"), at most 1023 characters, to the debug output.
void traceLastError(const char* file, int line);

// Replaces where debug lines go (tests read them); an empty function restores standard error.
void setDebugOutput(std::function<void(std::string_view line)> output);

} // namespace valkyn
