#include "engine/work_flow.h"
#include "engine/task_launch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>

#include "engine/append_file.h"
#include "engine/engine_device.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"
#include "platform/usb/usb_stack.h"

namespace valkyn {

namespace {

constexpr std::size_t kSaveBatchBytes = 1024;
constexpr std::uint32_t kEmptyReadPauseMs = 500;
const std::u16string kRx = u"RX";
const std::u16string kTx = u"TX";

// A flow file's number: decimal digits only, at most max. None for anything else.
std::optional<std::uint32_t> decimal(std::u16string_view text, std::uint32_t max)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        if (value > max)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The endpoint number behind "EP: " (0 without it); none when it does not fit 8 bits.
std::optional<std::uint8_t> endpointNumber(const std::u16string& desc)
{
    const auto at = desc.find(u"EP: ");
    if (at == std::u16string::npos)
        return 0;
    std::uint32_t value = 0;
    for (std::size_t i = at + 4; i < desc.size() && desc[i] >= u'0' && desc[i] <= u'9'; ++i) {
        value = value * 10 + static_cast<std::uint32_t>(desc[i] - u'0');
        if (value > 0xFF)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// The failures of a read or write that no retry can mend: the device is gone (its handle is
// stale) or it has no such endpoint.
bool cannotSucceed(int error)
{
    return error == ENODEV || error == EBADF || error == EINVAL || error == ENOENT;
}

} // namespace

WorkFlow::WorkFlow(EngineOwner owner, ReceivePort* receivePanel)
    : owner_(std::move(owner)),
      receivePanel_(receivePanel),
      log_(WorkerLog::Route::OutputPane, owner_.window, WorkerLog::LongText::Cut)
{
    saveTask_ = launchTask([this] { saveLoop(); });
}

WorkFlow::~WorkFlow()
{
    // The run ends first, so that the save task still shows and saves its last blocks.
    cancel_.set();
    if (stopTask_.valid())
        stopTask_.wait();
    abortCall();
    if (runTask_.valid())
        runTask_.wait();
    ring_->setStopped(true);
    saveTask_.wait();
}

bool WorkFlow::execute()
{
    if (running_.exchange(true))
        return false;
    std::vector<TaskInfo> tasks;
    tasks.reserve(tasks_.size());
    for (const auto& task : tasks_)
        if (task)
            tasks.push_back(*task);
    // The handle of this moment: after a replug the device has a new one.
    const KX790_HANDLE device = owner_.deviceHandle ? owner_.deviceHandle() : currentDeviceHandle();
    device_.store(device);
    if (stopTask_.valid())
        stopTask_.wait();
    // The last run has cleared running but may not have posted its end yet: its end report must
    // reach the window before the start report of this run.
    if (runTask_.valid())
        runTask_.wait();
    cancel_.clear();
    try {
        runTask_ = launchTask([this, tasks = std::move(tasks), device]() mutable { run(std::move(tasks), device); });
    } catch (const std::exception& e) {
        running_.store(false);
        pushLog(formatString("流程收发：任务无法启动：{}", std::string(e.what())));
        return false;
    }
    return true;
}

void WorkFlow::stop()
{
    if (!running_.load() || stopping_.exchange(true))
        return;
    try {
        stopTask_ = launchTask([this] {
            cancel_.set();
            abortCall();
            stopping_.store(false);
        });
    } catch (const std::exception&) {
        cancel_.set();
        stopping_.store(false);
    }
}

std::optional<std::uint64_t> WorkFlow::beginCall(KX790_HANDLE device, std::uint8_t endpoint, bool in)
{
    // One abort is enough to end the run's call: under this lock either the stop comes first and
    // its request is seen here, or the call's endpoint and abort count are taken first and the
    // stop's abort, which follows, ends the call however far it has got.
    std::lock_guard lock(callMutex_);
    callEndpoint_ = endpoint;
    callIn_ = in;
    if (cancel_.isSet())
        return std::nullopt;
    return KX790AbortCount(device, endpoint, in ? 1 : 0);
}

void WorkFlow::abortCall()
{
    std::uint8_t endpoint = 0;
    bool in = false;
    {
        std::lock_guard lock(callMutex_);
        endpoint = callEndpoint_;
        in = callIn_;
    }
    const KX790_HANDLE device = device_.load();
    if (in)
        KX790AbortEndPRead(device, endpoint);
    else
        KX790AbortEndPWrite(device, endpoint);
}

void WorkFlow::run(std::vector<TaskInfo> tasks, KX790_HANDLE device)
{
    MessageBus::post(owner_.window, WM_FLOW_STATE, 0, 1);
    try {
        // An unplug cuts a running pause short: the next execution then fails for want of the
        // device and ends the run, instead of the run waiting out the pause first.
        deviceGone_.store(false);
        const auto removal = usb::UsbStack::instance().watchRemoval(device, [this] {
            deviceGone_.store(true);
            cancel_.wake();
        });
        std::uint64_t pass = 0;
        for (;;) {
            if (loopMode_.load() && !cancel_.isSet()) {
                ++pass;
                pushLog(formatString("流程收发：循环模式，第 {} 次执行开始", pass));
            }
            std::uint64_t executions = 0;
            for (const TaskInfo& task : tasks) {
                if (cancel_.isSet())
                    break;
                executions += runOne(task, device);
            }
            // Loop mode as it is now: the window may switch it while a pass runs.
            if (!loopMode_.load())
                break;
            if (cancel_.isSet())
                break;
            if (executions == 0) {
                // Nothing in the list can run: looping would only spin.
                pushLog(u"流程收发：本次循环未执行任何任务，流程结束");
                break;
            }
            pushLog(u"流程收发：所有任务执行完成，即将进入下一次循环");
            if (!loopMode_.load() || cancel_.isSet())
                break;
        }
    } catch (const std::exception& e) {
        pushLog(formatString("流程收发：任务异常结束：{}", std::string(e.what())));
    } catch (...) {
        pushLog(u"流程收发：任务异常结束");
    }
    // The save task learns behind the run's last block that nothing more comes, so that what
    // its batch keeps back is in the file at once, not only when the window closes.
    ring_->pushData({}, 0, kRunEndTag);
    running_.store(false);
    MessageBus::post(owner_.window, WM_FLOW_STATE, 0, 0);
}

std::uint64_t WorkFlow::runOne(const TaskInfo& task, KX790_HANDLE device)
{
    const bool isRead = task.EndpDesc.find(u"IN") != std::u16string::npos;
    const bool isWrite = !isRead && task.EndpDesc.find(u"OUT") != std::u16string::npos;
    if (!isRead && !isWrite)
        return 0; // neither direction: skipped silently

    // Values of an imported flow file are outside input: what cannot be honoured ends the task.
    const auto length = decimal(task.DataLen, kMaxTransferLength);
    const auto endpoint = endpointNumber(task.EndpDesc);
    const auto repeat = decimal(task.RepeatTime, std::numeric_limits<std::uint32_t>::max());
    const auto delay = decimal(task.DelayTime, std::numeric_limits<std::uint32_t>::max());
    if (!length || *length == 0 || !endpoint || !repeat || !delay) {
        pushLog(formatString("{}，任务参数无效（端点 {}，数据长度 {}，重复次数 {}，延时 {}），任务未执行",
                             task.TaskDesc, task.EndpDesc, task.DataLen, task.RepeatTime, task.DelayTime));
        if (task.IsErrStop)
            cancel_.set();
        return 0;
    }

    std::uint64_t executions = 0;
    std::vector<std::uint8_t> buffer;
    // The task's writes: shown as sent once they went; those that did not go are told.
    std::optional<SentWrites> sent;
    SentWrites::Shared data;
    if (isWrite) {
        data = std::make_shared<const std::vector<std::uint8_t>>(task.DataInfo);
        sent.emplace(device, *endpoint,
                     [this](const std::uint8_t*, const SentWrites::Shared* shared, std::size_t offset,
                            std::uint32_t count) {
                         if (ring_->pushShared(*shared, offset, count, kTx) == DataBuffer::PushResult::Failed)
                             pushLog(u"流程收发：内存不足，数据块已丢弃");
                     },
                     [this] { return cancel_.isSet(); });
    }
    for (std::uint32_t i = 1; i <= *repeat && !cancel_.isSet(); ++i) {
        Execution result;
        if (isRead) {
            result = read(device, *endpoint, buffer, *length);
        } else {
            // Never beyond the task's bytes: shorter data are sent as they are.
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(*length, data->size()));
            result = write(device, *endpoint, data, count, *sent);
            // Queued writes of earlier executions that failed after their calls returned.
            if (result == Execution::Done)
                tellLoss(*endpoint, sent->takeLoss());
        }
        ++executions;
        if (result == Execution::Stopped) {
            // A call that the stop ended is no failure: the execution was stopped.
            pushLog(formatString("{}，{}任务，第 {} 次执行已停止", task.TaskDesc, isRead ? "读取" : "写入", i));
            break;
        }
        const bool ok = result == Execution::Done;
        // A device that is gone or an endpoint it lacks fails every attempt at once: going on
        // would only flood the log, so such a failure ends the run whatever IsErrStop says.
        const bool lasting = !ok && cannotSucceed(sys::lastError());
        const bool endRun = !ok && (task.IsErrStop || lasting);
        if (isRead)
            pushLog(ok ? formatString("{} 读取任务，第 {} 次执行结束", task.TaskDesc, i)
                       : formatString("{}，读取任务，第 {} 次执行失败", task.TaskDesc, i));
        else
            pushLog(ok ? formatString("{}，写入任务，第 {} 次执行结束", task.TaskDesc, i)
                       : formatString("{}，写入任务，第 {} 次执行失败", task.TaskDesc, i));
        if (endRun && !task.IsErrStop)
            pushLog(formatString("{}，设备或端点不存在，流程结束", task.TaskDesc));
        // The pause follows every execution, one that fails with IsErrStop set included; a
        // failure no retry can mend ends the run at once. A stop or an unplug cuts the pause short.
        if (*delay != 0 && !lasting)
            pause(*delay);
        if (endRun) {
            cancel_.set();
            break;
        }
    }
    // The task's last writes have gone, or are told, before the next task begins.
    if (sent)
        tellLoss(*endpoint, sent->settle());
    return executions;
}

std::optional<WorkFlow::Execution> WorkFlow::endedCall(const std::u16string& failure)
{
    const int error = sys::lastError();
    switch (callEndOf(error, cancel_.isSet())) {
    case CallEnd::Stop: return Execution::Stopped;
    case CallEnd::Outside: pause(kOutsideEndPauseMs); return std::nullopt;
    case CallEnd::Failure: break;
    }
    logSystemError(failure);
    sys::setLastError(error); // for the caller, which tells lasting failures apart
    return Execution::Failed;
}

void WorkFlow::tellLoss(std::uint8_t endpoint, const SentWrites::Loss& loss)
{
    // A stop cancels what is queued, as it ends a direct write: no failure of the run.
    if (loss.bytes == 0 || cancel_.isSet())
        return;
    sys::setLastError(loss.error);
    logSystemError(notSentText(endpoint, loss.bytes));
}

WorkFlow::Execution WorkFlow::read(KX790_HANDLE device, std::uint8_t endpoint, std::vector<std::uint8_t>& buffer,
                                   std::uint32_t length)
{
    buffer.assign(length, 0);
    std::uint32_t got = 0;
    while (got < length) {
        const auto abortCount = beginCall(device, endpoint, true);
        if (!abortCount)
            break;
        std::uint32_t count = length - got;
        if (!KX790ReadEndPSince(device, endpoint, buffer.data() + got, &count, *abortCount)) {
            if (const auto ended = endedCall(formatString("EP {}, IN 端点读取失败，", endpoint)))
                return *ended;
            continue;
        }
        count = std::min(count, length - got);
        if (count > 0) {
            if (ring_->pushCopy(buffer.data() + got, count, kRx) == DataBuffer::PushResult::Failed)
                pushLog(u"流程收发：内存不足，数据块已丢弃");
            got += count;
        } else {
            pause(kEmptyReadPauseMs);
        }
    }
    return got < length ? Execution::Stopped : Execution::Done;
}

WorkFlow::Execution WorkFlow::write(KX790_HANDLE device, std::uint8_t endpoint, const SentWrites::Shared& data,
                                    std::uint32_t length, SentWrites& account)
{
    std::uint32_t sent = 0;
    while (sent < length) {
        const auto abortCount = beginCall(device, endpoint, false);
        if (!abortCount)
            break;
        std::uint32_t count = length - sent;
        if (!account.write(data->data() + sent, &data, sent, count, *abortCount)) {
            const int error = sys::lastError();
            if (callEndOf(error, cancel_.isSet()) == CallEnd::Failure) {
                // Queued writes that failed with this one, or that it cancelled, are told with it.
                const SentWrites::Loss loss = account.settle();
                sys::setLastError(error);
                if (loss.bytes > 0) {
                    logSystemError(notSentText(endpoint, loss.bytes + (length - sent)));
                    sys::setLastError(error);
                    return Execution::Failed;
                }
            }
            if (const auto ended = endedCall(formatString("EP:{} OUT端点发送失败", endpoint)))
                return *ended;
            continue;
        }
        sent += std::min(count, length - sent);
    }
    return sent < length ? Execution::Stopped : Execution::Done;
}

void WorkFlow::pause(std::uint32_t ms)
{
    cancel_.sleepFor(ms, [this] { return deviceGone_.load(); });
}

void WorkFlow::saveLoop()
{
    const char16_t* failed =
        owner_.chinese ? u"保存文件出错,请重新打开保存文件" : u"Error saving file, please reopen the file";
    const auto savePath = [this] {
        std::lock_guard lock(dataMutex_);
        return receivePanel_->realTimeSavePath();
    };
    try {
        AppendFile save(kSaveBatchBytes);
        if (receivePanel_ && receivePanel_->realTimeSave()) {
            const std::u16string path = savePath();
            // A failed open leaves the display running; the next received block tries again.
            if (!path.empty() && !save.open(path))
                logSystemError(failed);
        }
        DataBlock block;
        while (ring_->popInto(block)) {
            if (block.tag == kRunEndTag) {
                // The file stays open for the next run, but nothing waits for it: what it cannot
                // take now is lost, and told by the run's end rather than when the window closes.
                if (save.isOpen() && !save.settle())
                    logSystemError(failed);
                if (const auto loss = save.takeLoss())
                    pushLog(saveLossText(loss, owner_.chinese));
                continue;
            }
            if (block.length <= 0 || !receivePanel_)
                continue;
            const auto length = static_cast<std::uint32_t>(block.length);
            const bool received = block.tag.find(u"RX") != std::u16string::npos;
            if (received) {
                if (!save.isOpen() && receivePanel_->realTimeSave()) {
                    const std::u16string path = savePath();
                    if (!path.empty() && !save.open(path))
                        pushLog(failed);
                }
                if (save.isOpen() && !save.append(block.data(), length))
                    logSystemError(failed);
                if (const auto loss = save.takeLoss())
                    pushLog(saveLossText(loss, owner_.chinese));
            }
            if (!receivePanel_->stopDisplay())
                receivePanel_->display()->AppendData(block.data(), length, received);
        }
        if (save.isOpen() && !save.flush())
            logSystemError(failed);
        save.close();
        if (const auto loss = save.takeLoss())
            pushLog(saveLossText(loss, owner_.chinese));
    } catch (const std::exception& e) {
        pushLog(formatString("流程收发：保存任务异常结束：{}", std::string(e.what())));
    } catch (...) {
        pushLog(u"流程收发：保存任务异常结束");
    }
    ring_->setStopped(true);
}

} // namespace valkyn
