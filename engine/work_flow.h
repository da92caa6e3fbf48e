#pragma once
// The flow runner: executes an ordered list of read and write tasks on the device's endpoints,
// once or in a loop, and shows what it reads and writes in the flow window's receive panel,
// appending the received part to the real-time save file.
//
// A run executes on a run task; a save task, started with the runner and running for its whole
// life, pops the run's "RX"/"TX" blocks and feeds the panel's display and the save file; a short
// stop task aborts the pending driver call. The run reports its start and end with WM_FLOW_STATE
// (0, 1) and (0, 0). Calls belong to the user-interface thread; the destructor stops and joins all
// tasks in its body.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/call_end.h"
#include "engine/data_buffer.h"
#include "engine/sent_writes.h"
#include "engine/engine_ports.h"
#include "engine/stop_signal.h"
#include "engine/transfer_records.h"
#include "engine/worker_log.h"

namespace valkyn {

class WorkFlow {
public:
    // receivePanel may be null (nothing is shown or saved) and must outlive the runner.
    WorkFlow(EngineOwner owner, ReceivePort* receivePanel);
    ~WorkFlow();
    WorkFlow(const WorkFlow&) = delete;
    WorkFlow& operator=(const WorkFlow&) = delete;

    void addTask(std::shared_ptr<TaskInfo> task) { tasks_.push_back(std::move(task)); }
    void clearTasks() { tasks_.clear(); }
    void setLoopMode(bool on) { loopMode_.store(on); }

    // Starts a run on a copy of the list and of its tasks, with the device handle of this moment.
    // False (nothing started) while a run is in progress.
    bool execute();
    // Ends the run: clears the run request, wakes a pause and aborts the pending driver call.
    // Returns at once; nothing when no run is in progress or a stop is under way.
    void stop();
    bool isRunning() const { return running_.load(); }

    // The lock under which the save task reads the panel's save path.
    std::mutex& dataMutex() { return dataMutex_; }

    void pushLog(const std::u16string& text) const { log_.pushLog(text); }
    void logSystemError(std::u16string text) const { log_.logSystemError(std::move(text)); }

private:
    using Task = std::shared_future<void>;

    void run(std::vector<TaskInfo> tasks, KX790_HANDLE device);
    // Executes one task; the count of executions it made.
    std::uint64_t runOne(const TaskInfo& task, KX790_HANDLE device);
    // How an execution's read or write ended. Stopped: the run's stop ended it before all bytes
    // moved (no failure). A call that a reset (or another cancellation the run did not ask for)
    // ended is made again.
    enum class Execution { Done, Failed, Stopped };
    Execution read(KX790_HANDLE device, std::uint8_t endpoint, std::vector<std::uint8_t>& buffer,
                   std::uint32_t length);
    // Writes through the task's account, which shows the bytes once they went.
    Execution write(KX790_HANDLE device, std::uint8_t endpoint, const SentWrites::Shared& data, std::uint32_t length,
                    SentWrites& account);
    // After a failed call: Stopped when the run's stop ended it, none when it is to be made again
    // (after a short pause), else Failed, with `failure` and the system's error text logged.
    std::optional<Execution> endedCall(const std::u16string& failure);
    // Tells the bytes of the task's queued writes that did not go (not after the run's stop).
    void tellLoss(std::uint8_t endpoint, const SentWrites::Loss& loss);
    // Pauses ms milliseconds; a stop or the removal of the device ends the pause at once.
    void pause(std::uint32_t ms);
    void saveLoop();
    // The endpoint's abort count for the next driver call, or none when the run is being stopped.
    std::optional<std::uint64_t> beginCall(KX790_HANDLE device, std::uint8_t endpoint, bool in);
    // Ends the driver call of the run, begun or about to begin; after cancel_ is set.
    void abortCall();

    EngineOwner owner_;
    ReceivePort* receivePanel_;
    WorkerLog log_;
    std::vector<std::shared_ptr<TaskInfo>> tasks_;
    std::atomic<bool> running_{false};
    StopSignal cancel_;                   // set: the run request is cleared
    std::atomic<bool> deviceGone_{false}; // the run's device was removed from the bus
    std::atomic<bool> loopMode_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<KX790_HANDLE> device_{usb::kInvalidHandle};
    // The endpoint of the run's next or present driver call, for the stop's abort.
    std::mutex callMutex_;
    std::uint8_t callEndpoint_ = 1; // under callMutex_
    bool callIn_ = false;           // under callMutex_
    std::shared_ptr<DataBuffer> ring_ = std::make_shared<DataBuffer>();
    std::mutex dataMutex_;

    Task saveTask_;
    Task runTask_;
    Task stopTask_;
};

} // namespace valkyn
