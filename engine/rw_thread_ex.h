#pragma once
// The transfer engine of the IN and multi-endpoint windows and of the loop test: it moves data
// between one endpoint and its window on worker tasks.
//
// A start runs two tasks: an I/O task (read loop, write loop or file send) that calls the driver
// and pushes "RX"/"TX" blocks into the engine's ring, and a consumer that pops them and shows them
// on the receive panel's display (received data also go to the real-time save file, or, in a loop
// test, to the received-data file and the comparison). Tasks report start and end with
// WM_THREAD_STATE (first argument: ThreadStateTask) and log through the worker log.
//
// Starts, stops and destruction belong to the user-interface thread. A stop returns at once: its
// stop task ends the I/O task first and then lets the consumer show and save what is still queued.
// A stop (and the destruction) ends a driver call that waits or is about to begin at once, whatever
// the driver's time-outs: the I/O task takes the endpoint's abort count before it looks at the
// stop request, and the stop sets the request before it aborts the endpoint. A call that the stop
// ended is no failure: the run ends as a stopped one. A call that an abort from elsewhere ended (a
// reset of the device or the endpoint, the buffering switched off) is none either: the run goes on.
// A start waits only for a pending stop task; while an I/O task of the engine still runs it is
// refused (false, with a log text). The destructor stops and joins every task.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/call_end.h"
#include "engine/data_buffer.h"
#include "engine/engine_ports.h"
#include "engine/sent_writes.h"
#include "engine/speeder.h"
#include "engine/stop_signal.h"
#include "engine/transfer_records.h"
#include "engine/worker_log.h"

namespace valkyn {

class ReferenceFile;

class RWThreadEx {
public:
    // receivePanel and sendPanel may be null (the loop test's engines have neither and log into
    // their owner window). Both must outlive the engine.
    RWThreadEx(EngineOwner owner, ReceivePort* receivePanel, SendPort* sendPanel, const EpCfgInfoEx& config,
               std::u16string name);
    ~RWThreadEx();
    RWThreadEx(const RWThreadEx&) = delete;
    RWThreadEx& operator=(const RWThreadEx&) = delete;

    // Direction 1: read loop with the received-data consumer; otherwise write loop with the display
    // consumer. False when refused.
    bool startThread(const EpCfgInfoEx& config);
    // Asks the running loop or file send to end; returns at once.
    void stopThread();
    // Sends the file at path with the display consumer. False when refused.
    bool startFileThread(const EpCfgInfoEx& config, const std::u16string& path);
    // stopThread when a file send was ever started.
    void stopFileThread();
    // Ends the consumer once it has handed on what is queued; later blocks are dropped.
    void stopConsumer();

    void getCounts(std::uint64_t& sent, std::uint64_t& received) const { counters_->getCounts(sent, received); }
    speeder& counters() { return *counters_; }
    // The engine lock under which the tasks copy texts, paths and byte buffers from the panels.
    std::mutex& dataMutex() { return dataMutex_; }
    const EpCfgInfoEx& config() const { return config_; }

    // Loop test (receiving engine).
    void setCompareInfo(std::shared_ptr<CompareDataPathInfo> info) { compareInfo_ = std::move(info); }
    // Opens the record's reference file (txPath; the path argument is not used) and starts the read
    // loop with the comparison consumer. False when the reference cannot be used: nothing runs.
    // The comparison ends, with its stop text and end report, at the latest when the read loop ends.
    bool startCompareThreadRX(const EpCfgInfoEx& config, const std::u16string& path);
    void setCompareActive(bool active) { compareActive_.store(active); }
    bool compareActive() const { return compareActive_.load(); }

    void pushLog(const std::u16string& text) const { log_.pushLog(text); }
    void logSystemError(std::u16string text) const { log_.logSystemError(std::move(text)); }

protected:
    // The OUT window's engine reports how a file send ended and always logs to the output pane.
    struct Options {
        bool fileEndTexts = false;
    };
    RWThreadEx(EngineOwner owner, ReceivePort* receivePanel, SendPort* sendPanel, const EpCfgInfoEx& config,
               std::u16string name, Options options);
    bool startWrite(const EpCfgInfoEx& config);
    // Stops and joins every task; idempotent. Run by the destructors in their bodies.
    void shutdown();

private:
    using Task = std::shared_future<void>;
    enum class Consumer { Display, Received };
    enum class Packet { Done, Failed, Stopped };

    static bool running(const Task& task);
    static void join(const Task& task);
    bool refuseWhileBusy();
    // Whether an I/O task of this engine runs; stopIo sets the stop request and, when one runs,
    // aborts its endpoint.
    bool ioRunning() const;
    void stopIo();
    void restartConsumer(Consumer kind);
    void stopAndJoinConsumer();
    KX790_HANDLE takeHandle() const;
    bool checkLength(std::uint32_t length) const;
    void post(ThreadStateTask task, bool started) const;
    void logException(const char* what) const;
    bool push(DataBuffer::PushResult result) const;
    // The endpoint a run's I/O task calls, noted at its start for the stop to abort.
    struct RunEndpoint {
        KX790_HANDLE device = 0;
        std::uint8_t number = 0;
        bool in = false;
    };
    void noteRun(KX790_HANDLE device, const EpCfgInfoEx& config, bool in);
    // Sets the stop request, then ends the call the I/O task waits in or is about to begin.
    static void stopRun(StopSignal& request, const RunEndpoint& run);
    // What ended the driver call that failed last on this thread (see call_end.h).
    CallEnd callEnd() const;
    // The pause after an Outside end; true when the stop came meanwhile.
    bool pauseAfterOutsideEnd();

    using LoopFunction = void (RWThreadEx::*)(EpCfgInfoEx, KX790_HANDLE);
    // Starts a read or write loop with its consumer; false when refused or when it cannot start.
    bool startLoop(const EpCfgInfoEx& config, Consumer consumer, Task& task, LoopFunction loop);
    void readLoop(EpCfgInfoEx config, KX790_HANDLE device);
    void writeLoop(EpCfgInfoEx config, KX790_HANDLE device);
    // At the end of a continuous read: with buffered upload, the transfers still in flight are
    // cancelled and everything the transfers brought (kept for the next reads) is read and
    // handed on, so that a stop, a close or a signal loses nothing the device gave; nothing is
    // asked for until the next run reads.
    void takeWhatWasKept(const EpCfgInfoEx& config, KX790_HANDLE device);
    void fileSend(EpCfgInfoEx config, KX790_HANDLE device, std::u16string path);
    // Writes size bytes as packets of at most the length. What the device took is counted and
    // shown through `sent`: the "TX" blocks share `shared` when it holds the data (a send pass),
    // else they are copies (a file chunk, whose buffer is reused).
    Packet sendPackets(const EpCfgInfoEx& config, KX790_HANDLE device, const std::uint8_t* data, std::size_t size,
                       const std::shared_ptr<const std::vector<std::uint8_t>>* shared, SentWrites& sent);
    // The run's account of its writes: it counts and shows them as "TX" blocks once they went.
    SentWrites sentWrites(KX790_HANDLE device, std::uint8_t number);
    // The end of a file send of `size` bytes: waits for what is queued. A queued write that failed
    // is the send's failure, told as a direct one's, and true returned; bytes that the stop
    // cancelled are not counted as sent.
    bool settleFileSend(const EpCfgInfoEx& config, std::uint64_t size, SentWrites& sent);
    // The failure line of a file send: every byte of the file that was not shown as sent.
    void tellFileNotSent(const EpCfgInfoEx& config, std::uint64_t size, const SentWrites& sent, int error);
    void displayConsumer();
    void receivedConsumer();
    void compareConsumer(std::shared_ptr<const ReferenceFile> reference, std::shared_ptr<CompareDataPathInfo> info);

    EngineOwner owner_;
    ReceivePort* receivePanel_;
    SendPort* sendPanel_;
    EpCfgInfoEx config_;
    std::u16string name_;
    Options options_;
    WorkerLog log_;
    std::shared_ptr<speeder> counters_ = std::make_shared<speeder>();
    std::shared_ptr<DataBuffer> ring_ = std::make_shared<DataBuffer>();
    StopSignal stopRequest_;
    RunEndpoint run_; // the user-interface thread's, copied into the stop task
    std::atomic<bool> stopping_{false};
    std::mutex dataMutex_;
    bool fileStarted_ = false;
    std::shared_ptr<CompareDataPathInfo> compareInfo_;
    std::atomic<bool> compareActive_{false};
    // The read loop is a loop test's: once its comparison has ended, a read that fails (the
    // time-out after the last bytes, as a rule) ends the loop without a failure.
    std::atomic<bool> compareRun_{false};

    Task stopTask_;
    Task readTask_;
    Task writeTask_;
    Task consumerTask_;
    Task fileTask_;
};

} // namespace valkyn
