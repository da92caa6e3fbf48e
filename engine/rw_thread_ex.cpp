#include "engine/rw_thread_ex.h"
#include "engine/task_launch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/append_file.h"
#include "engine/engine_device.h"
#include "engine/reference_file.h"
#include "engine/scope_guard.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"

namespace valkyn {

namespace {

constexpr std::size_t kSaveBatchBytes = 10240;
constexpr std::uint32_t kZeroWritePauseMs = 5;
const std::u16string kRx = u"RX";
const std::u16string kTx = u"TX";

// "0 min 2 s 500 ms 0 us"
std::u16string durationText(std::chrono::steady_clock::duration elapsed)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return formatString("{} min {} s {} ms {} us", us / 60000000, us % 60000000 / 1000000, us % 1000000 / 1000,
                        us % 1000);
}

} // namespace

RWThreadEx::RWThreadEx(EngineOwner owner, ReceivePort* receivePanel, SendPort* sendPanel, const EpCfgInfoEx& config,
                       std::u16string name)
    : RWThreadEx(std::move(owner), receivePanel, sendPanel, config, std::move(name), Options{})
{}

RWThreadEx::RWThreadEx(EngineOwner owner, ReceivePort* receivePanel, SendPort* sendPanel, const EpCfgInfoEx& config,
                       std::u16string name, Options options)
    : owner_(std::move(owner)),
      receivePanel_(receivePanel),
      sendPanel_(sendPanel),
      config_(config),
      name_(std::move(name)),
      options_(options),
      log_(receivePanel || sendPanel || options.fileEndTexts ? WorkerLog::Route::OutputPane : WorkerLog::Route::Owner,
           owner_.window, WorkerLog::LongText::Refuse)
{}

RWThreadEx::~RWThreadEx()
{
    shutdown();
}

void RWThreadEx::shutdown()
{
    stopIo();
    join(stopTask_);
    join(readTask_);
    join(writeTask_);
    join(fileTask_);
    ring_->setStopped(true);
    join(consumerTask_);
}

bool RWThreadEx::running(const Task& task)
{
    return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void RWThreadEx::join(const Task& task)
{
    if (task.valid())
        task.wait();
}

KX790_HANDLE RWThreadEx::takeHandle() const
{
    return owner_.deviceHandle ? owner_.deviceHandle() : currentDeviceHandle();
}

void RWThreadEx::post(ThreadStateTask task, bool started) const
{
    MessageBus::post(owner_.window, WM_THREAD_STATE, task, started ? 1 : 0);
}

void RWThreadEx::logException(const char* what) const
{
    pushLog(formatString("{}：任务异常结束：{}", name_, std::string(what)));
}

bool RWThreadEx::push(DataBuffer::PushResult result) const
{
    if (result == DataBuffer::PushResult::Failed)
        pushLog(formatString("{}：内存不足，数据块已丢弃", name_));
    return result == DataBuffer::PushResult::Queued;
}

void RWThreadEx::noteRun(KX790_HANDLE device, const EpCfgInfoEx& config, bool in)
{
    run_ = RunEndpoint{device, config.number, in};
}

void RWThreadEx::stopRun(StopSignal& request, const RunEndpoint& run)
{
    request.set();
    if (run.in)
        KX790AbortEndPRead(run.device, run.number);
    else
        KX790AbortEndPWrite(run.device, run.number);
}

bool RWThreadEx::ioRunning() const
{
    return running(readTask_) || running(writeTask_) || running(fileTask_);
}

void RWThreadEx::stopIo()
{
    // Only a run of this engine is aborted: another window may use the endpoint while this one idles.
    if (ioRunning())
        stopRun(stopRequest_, run_);
    else
        stopRequest_.set();
}

CallEnd RWThreadEx::callEnd() const
{
    return callEndOf(sys::lastError(), stopRequest_.isSet());
}

bool RWThreadEx::pauseAfterOutsideEnd()
{
    return stopRequest_.sleepFor(kOutsideEndPauseMs);
}

bool RWThreadEx::checkLength(std::uint32_t length) const
{
    if (length == 0) {
        pushLog(formatString("{}：数据长度为 0，任务未执行", name_));
        return false;
    }
    if (length > kMaxTransferLength) {
        pushLog(formatString("{}：数据长度 {} B 超过上限 {} B，无法分配缓冲区，任务未执行", name_, length,
                             kMaxTransferLength));
        return false;
    }
    return true;
}

// ---- Starting and stopping ---------------------------------------------------------------------

bool RWThreadEx::refuseWhileBusy()
{
    // A stop under way is short: it ends once the I/O task has seen it.
    join(stopTask_);
    if (!ioRunning())
        return false;
    pushLog(formatString("{}：当前已有任务正在执行，请在当前任务结束后重试", name_));
    return true;
}

void RWThreadEx::stopAndJoinConsumer()
{
    ring_->setStopped(true);
    join(consumerTask_);
}

void RWThreadEx::restartConsumer(Consumer kind)
{
    stopAndJoinConsumer();
    ring_->clear();
    ring_->setBlockSize(config_.length);
    ring_->setStopped(false);
    if (kind == Consumer::Received)
        consumerTask_ = launchTask([this] { receivedConsumer(); });
    else
        consumerTask_ = launchTask([this] { displayConsumer(); });
}

bool RWThreadEx::startThread(const EpCfgInfoEx& config)
{
    if (config.direction != 1)
        return startWrite(config);
    return startLoop(config, Consumer::Received, readTask_, &RWThreadEx::readLoop);
}

bool RWThreadEx::startWrite(const EpCfgInfoEx& config)
{
    return startLoop(config, Consumer::Display, writeTask_, &RWThreadEx::writeLoop);
}

bool RWThreadEx::startLoop(const EpCfgInfoEx& config, Consumer consumer, Task& task, LoopFunction loop)
{
    if (refuseWhileBusy())
        return false;
    config_ = config;
    const KX790_HANDLE device = takeHandle();
    noteRun(device, config, loop == &RWThreadEx::readLoop);
    compareRun_.store(false);
    try {
        restartConsumer(consumer);
        stopRequest_.clear();
        task = launchTask([this, config, device, loop] { (this->*loop)(config, device); });
    } catch (const std::exception& e) {
        logException(e.what());
        ring_->setStopped(true);
        return false;
    }
    return true;
}

bool RWThreadEx::startFileThread(const EpCfgInfoEx& config, const std::u16string& path)
{
    if (refuseWhileBusy())
        return false;
    config_ = config;
    const KX790_HANDLE device = takeHandle();
    noteRun(device, config, false);
    try {
        restartConsumer(Consumer::Display);
        // Cleared here, before the task runs, so that a stop issued from now on is never lost.
        stopRequest_.clear();
        fileStarted_ = true;
        fileTask_ = launchTask([this, config, device, path] { fileSend(config, device, path); });
    } catch (const std::exception& e) {
        logException(e.what());
        ring_->setStopped(true);
        return false;
    }
    return true;
}

void RWThreadEx::stopThread()
{
    if (stopping_.exchange(true))
        return;
    // The stop task works on copies of the futures: the members belong to this thread.
    Task io[] = {readTask_, writeTask_, fileTask_};
    Task consumer = consumerTask_;
    const bool running = ioRunning(); // only a run of this engine is aborted (see stopIo)
    try {
        stopTask_ = launchTask([this, r = io[0], w = io[1], f = io[2], consumer, running, run = run_] {
            if (running)
                stopRun(stopRequest_, run);
            else
                stopRequest_.set();
            // The producer ends first; the consumer then hands on what is still queued.
            join(r);
            join(w);
            join(f);
            ring_->setStopped(true);
            join(consumer);
            stopping_.store(false);
        });
    } catch (const std::exception& e) {
        // No thread for the stop task: stop from here instead.
        if (running)
            stopRun(stopRequest_, run_);
        else
            stopRequest_.set();
        ring_->setStopped(true);
        stopping_.store(false);
    }
}

void RWThreadEx::stopFileThread()
{
    if (fileStarted_)
        stopThread();
}

void RWThreadEx::stopConsumer()
{
    ring_->setStopped(true);
}

// ---- I/O tasks -----------------------------------------------------------------------------------

void RWThreadEx::readLoop(EpCfgInfoEx config, KX790_HANDLE device)
{
    post(kThreadReadLoop, true);
    try {
        if (checkLength(config.length)) {
            std::vector<std::uint8_t> buffer;
            do {
                buffer.resize(config.length);
                std::uint32_t count = config.length;
                // Taken before the stop request is looked at: a stop that comes after the look
                // ends the read however far it has got.
                const std::uint64_t aborts = KX790AbortCount(device, config.number, 1);
                if (stopRequest_.isSet())
                    break;
                if (!KX790ReadEndPSince(device, config.number, buffer.data(), &count, aborts)) {
                    const CallEnd end = callEnd();
                    if (end == CallEnd::Stop)
                        break;
                    if (end == CallEnd::Outside) {
                        // What the driver kept went with a reset; what comes after it is read.
                        pauseAfterOutsideEnd();
                        continue;
                    }
                    if (compareRun_.load() && !compareActive_.load()) {
                        // The loop test is over: nothing more was to come, and its reader's last
                        // read is no failure of the test.
                        stopRequest_.set();
                        break;
                    }
                    logSystemError(formatString("EP {}, IN 端点读取失败，", config.number));
                    stopRequest_.set();
                    break;
                }
                count = std::min(count, config.length);
                if (count == 0)
                    continue; // nothing came: read again at once, nothing counted or shown
                counters_->addBytes(false, count);
                push(ring_->pushSwap(buffer, static_cast<std::int32_t>(count), kRx));
                if (!config.continuous)
                    break;
                if (config.intervalMs != 0)
                    stopRequest_.sleepFor(config.intervalMs);
            } while (!stopRequest_.isSet());
            if (config.continuous)
                takeWhatWasKept(config, device);
        }
    } catch (const std::bad_alloc&) {
        pushLog(formatString("{}：无法分配 {} B 的读取缓冲区，任务已结束", name_, config.length));
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("?");
    }
    // Whatever ended the loop (a failure, a time-out, an unplug, a stop), the consumer learns of
    // it behind the last block, so that it saves what it still keeps back at once.
    push(ring_->pushData({}, 0, kRunEndTag));
    post(kThreadReadLoop, false);
}

void RWThreadEx::takeWhatWasKept(const EpCfgInfoEx& config, KX790_HANDLE device)
{
    std::uint32_t kept = 0, inFlight = 0;
    KX790QueryBufUploadEx(device, config.number, &kept, &inFlight);
    if (kept == 0 && inFlight == 0)
        return; // direct reads: the last read brought the last bytes
    // What is in flight is cancelled and has ended after this; the reads below take what was kept
    // at once and ask the device for nothing, so they end where the kept bytes end.
    KX790DrainBufUpload(device, config.number);
    // Reads of the run's length, one after another: a read ends where a direct one would (at the
    // end of a packet whose rest a read of the length left over, at a short packet), so that the
    // last blocks of a run are cut as every block before them.
    std::vector<std::uint8_t> buffer(config.length);
    for (KX790QueryBufUploadEx(device, config.number, &kept, nullptr); kept > 0;
         KX790QueryBufUploadEx(device, config.number, &kept, nullptr)) {
        std::uint32_t count = config.length;
        // Each read takes the count anew: only an abort that comes while it is made (the stop's
        // own, when the loop saw the request first; the window's close) cancels it, and what it
        // cut short is still kept and read again. After a reset nothing is kept any more.
        const std::uint64_t aborts = KX790AbortCount(device, config.number, 1);
        if (!KX790ReadEndPSince(device, config.number, buffer.data(), &count, aborts)) {
            if (callEnd() != CallEnd::Failure)
                continue;
            logSystemError(formatString("EP {}, IN 端点读取失败，", config.number));
            return;
        }
        count = std::min(count, config.length);
        if (count == 0)
            continue; // a zero-length packet: nothing counted or shown, as in the run
        counters_->addBytes(false, count);
        push(ring_->pushCopy(buffer.data(), count, kRx));
    }
}

SentWrites RWThreadEx::sentWrites(KX790_HANDLE device, std::uint8_t number)
{
    return SentWrites(
        device, number,
        [this](const std::uint8_t* data, const SentWrites::Shared* shared, std::size_t offset, std::uint32_t count) {
            push(shared ? ring_->pushShared(*shared, offset, count, kTx) : ring_->pushCopy(data, count, kTx));
            counters_->addBytes(true, count);
        },
        [this] { return stopRequest_.isSet(); });
}

RWThreadEx::Packet RWThreadEx::sendPackets(const EpCfgInfoEx& config, KX790_HANDLE device, const std::uint8_t* data,
                                           std::size_t size,
                                           const std::shared_ptr<const std::vector<std::uint8_t>>* shared,
                                           SentWrites& sent)
{
    const bool fileSend = shared == nullptr;
    std::size_t pos = 0;
    while (pos < size) {
        const auto packet = static_cast<std::uint32_t>(std::min<std::size_t>(config.length, size - pos));
        std::uint32_t count = packet;
        // Taken before the stop request is looked at, as in the read loop.
        const std::uint64_t aborts = KX790AbortCount(device, config.number, 0);
        if (stopRequest_.isSet())
            return Packet::Stopped;
        if (!sent.write(data + pos, shared, pos, count, aborts)) {
            const CallEnd end = callEnd();
            if (end == CallEnd::Stop)
                return Packet::Stopped;
            if (end == CallEnd::Outside) {
                // A reset (or another window's stop) ended the call: this packet is written again,
                // after what the cancellation cut short of the writes queued before it, which the
                // account writes again first.
                if (pauseAfterOutsideEnd())
                    return Packet::Stopped;
                continue;
            }
            // Writes queued before may have failed with this one or been cancelled by it: they are
            // settled first, so that the text tells everything that did not go. A file send tells
            // the bytes of its file instead (see fileSend).
            const int error = sys::lastError();
            const std::uint64_t notSent = sent.settle().bytes + packet;
            sys::setLastError(error);
            if (!fileSend)
                logSystemError(notSentText(config.number, notSent));
            return Packet::Failed;
        }
        if (count > 0) {
            pos += count;
            if (config.continuous && config.intervalMs != 0)
                stopRequest_.sleepFor(config.intervalMs);
        } else if (!fileSend) {
            stopRequest_.sleepFor(kZeroWritePauseMs); // the device took nothing: the same bytes again
        }
    }
    return stopRequest_.isSet() ? Packet::Stopped : Packet::Done;
}

bool RWThreadEx::settleFileSend(const EpCfgInfoEx& config, std::uint64_t size, SentWrites& sent)
{
    const SentWrites::Loss loss = sent.settle();
    if (!loss.failed())
        return false; // cancelled by the stop: nothing to tell; what did not go is not counted as sent
    tellFileNotSent(config, size, sent, loss.error);
    return true;
}

void RWThreadEx::tellFileNotSent(const EpCfgInfoEx& config, std::uint64_t size, const SentWrites& sent, int error)
{
    // Every byte of the file is shown as sent or told here, whichever way the writes went.
    sys::setLastError(error);
    logSystemError(notSentText(config.number, size - std::min(size, sent.sent())));
}

void RWThreadEx::writeLoop(EpCfgInfoEx config, KX790_HANDLE device)
{
    post(kThreadWriteLoop, true);
    try {
        if (checkLength(config.length)) {
            static const auto kNothing = std::make_shared<const std::vector<std::uint8_t>>();
            std::shared_ptr<const std::vector<std::uint8_t>> data;
            SentWrites sent = sentWrites(device, config.number);
            for (;;) {
                // The pass takes the panel's data anew: a change made while sending counts from the
                // next pass on. Only the copy is made under the lock; the text is encoded after it.
                bool isText = false;
                std::u16string text;
                int encoding = 0;
                {
                    std::lock_guard lock(dataMutex_);
                    if (!sendPanel_) {
                        data = kNothing;
                    } else if (sendPanel_->hexMode()) {
                        data = sendPanel_->hexBytes();
                    } else {
                        isText = true;
                        text = sendPanel_->text();
                        encoding = sendPanel_->textEncoding();
                    }
                }
                if (isText) {
                    const std::string s = encoding == 1 ? wideToUtf8(text) : wideToGbk(text);
                    data = std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
                }
                if (!data)
                    data = kNothing;
                if (stopRequest_.isSet())
                    break;
                if (sendPackets(config, device, data->data(), data->size(), &data, sent) != Packet::Done)
                    break;
                if (!config.continuous)
                    break;
                // Nothing to send: wait a moment instead of spinning on the panel's lock.
                if (data->empty() && stopRequest_.sleepFor(kZeroWritePauseMs))
                    break;
            }
            // The run's end: what is still queued is counted once it has gone, and a queued write
            // that failed after the last write returned is told here, once, with the bytes of the
            // run's writes that did not go. What the stop cancelled is neither shown nor told.
            if (const SentWrites::Loss loss = sent.settle(); loss.failed()) {
                sys::setLastError(loss.error);
                logSystemError(notSentText(config.number, loss.bytes));
            }
        }
    } catch (const std::bad_alloc&) {
        pushLog(formatString("{}：内存不足，发送任务已结束", name_));
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("?");
    }
    post(kThreadWriteLoop, false);
}

void RWThreadEx::fileSend(EpCfgInfoEx config, KX790_HANDLE device, std::u16string path)
{
    post(kThreadFileSend, true);
    bool failed = true;
    bool complete = false;
    std::uint64_t written = 0;
    int fd = -1;
    try {
        fd = openForReading(path);
        if (fd < 0) {
            pushLog(formatString("{}：文件读取失败！", name_));
            if (owner_.prompt)
                owner_.prompt->showMessage(owner_.chinese ? u"文件读取失败！" : u"File read failed!");
        } else if (checkLength(config.length)) {
            struct stat st {};
            const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(std::uint64_t{10} * config.length, size));
            std::uint64_t read = 0;
            SentWrites sent = sentWrites(device, config.number);
            failed = false;
            while (!stopRequest_.isSet() && read < size) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - read));
                const ssize_t got = ::read(fd, chunk.data(), want);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    // The file shrank or cannot be read any more: the send cannot be completed.
                    pushLog(formatString("{}：文件读取失败！", name_));
                    failed = true;
                    break;
                }
                read += static_cast<std::uint64_t>(got);
                const Packet result =
                    sendPackets(config, device, chunk.data(), static_cast<std::size_t>(got), nullptr, sent);
                if (result == Packet::Failed) {
                    tellFileNotSent(config, size, sent, sys::lastError());
                    failed = true;
                    break;
                }
                if (result == Packet::Stopped)
                    break;
            }
            // A stop or the last write: what is still queued has gone or failed, and a failure
            // is the send's own.
            if (!failed && settleFileSend(config, size, sent))
                failed = true;
            written = sent.sent();
            complete = !failed && written == size;
        }
    } catch (const std::bad_alloc&) {
        pushLog(formatString("{}：内存不足，文件发送已结束", name_));
        failed = true;
    } catch (const std::exception& e) {
        logException(e.what());
        failed = true;
    } catch (...) {
        logException("?");
        failed = true;
    }
    if (fd >= 0)
        ::close(fd);
    post(kThreadFileSend, false);
    if (options_.fileEndTexts && !failed) {
        if (complete)
            pushLog(formatString("{}：文件发送完成，累计发送 {} B 数据。", name_, written));
        else
            pushLog(formatString("{}：文件发送中止，累计发送 {} B 数据。", name_, written));
    }
}

// ---- Consumers -----------------------------------------------------------------------------------
// Every consumer leaves the ring stopped when it ends, so no producer ever waits on a ring that
// nobody empties.

void RWThreadEx::displayConsumer()
{
    try {
        DataBlock block;
        while (ring_->popInto(block)) {
            if (block.length > 0 && receivePanel_ && !receivePanel_->stopDisplay())
                receivePanel_->display()->AppendData(block.data(), static_cast<std::uint32_t>(block.length), false);
            ring_->recycle(std::move(block.bytes));
        }
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("?");
    }
    ring_->setStopped(true);
}

void RWThreadEx::receivedConsumer()
{
    const char16_t* openFailed =
        owner_.chinese ? u"保存文件打开失败，请重新打开保存文件" : u"Error saving file, please reopen the file";
    const char16_t* laterFailed =
        owner_.chinese ? u"保存文件出错,请重新打开保存文件" : u"Error saving file, please reopen the file";
    try {
        AppendFile save(kSaveBatchBytes);
        bool saving = true; // a save file that cannot be opened at the start disables saving for the run
        std::u16string path;
        const auto savePath = [&] {
            std::lock_guard lock(dataMutex_);
            return receivePanel_->realTimeSavePath();
        };
        if (receivePanel_ && receivePanel_->realTimeSave()) {
            path = savePath();
            if (!path.empty() && !save.open(path)) {
                logSystemError(openFailed);
                saving = false;
            }
        }
        // Writes what the batch keeps back and lets the file go.
        const auto finishFile = [&] {
            if (save.isOpen() && !save.flush())
                logSystemError(laterFailed);
            save.close();
            if (const auto loss = save.takeLoss())
                pushLog(saveLossText(loss, owner_.chinese));
        };
        DataBlock block;
        while (ring_->popInto(block)) {
            if (block.tag == kRunEndTag) {
                // Nothing more comes in this run: everything received is in the file now, not
                // only at the next start or stop.
                finishFile();
                continue;
            }
            if (block.length <= 0)
                continue;
            const auto length = static_cast<std::uint32_t>(block.length);
            if (receivePanel_ && !receivePanel_->stopDisplay())
                receivePanel_->display()->AppendData(block.data(), length, true);
            // The bytes are shown; saving copies them into its batch, so the buffer can go back.
            const ScopeGuard recycle([&] { ring_->recycle(std::move(block.bytes)); });
            if (!saving || !receivePanel_)
                continue;
            if (!save.isOpen()) {
                if (!receivePanel_->realTimeSave())
                    continue;
                path = savePath();
                if (path.empty())
                    continue;
                if (!save.open(path)) {
                    pushLog(laterFailed);
                    continue;
                }
            }
            if (!save.append(block.data(), length))
                logSystemError(laterFailed);
            if (const auto loss = save.takeLoss())
                pushLog(saveLossText(loss, owner_.chinese));
        }
        finishFile();
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("?");
    }
    ring_->setStopped(true);
}

bool RWThreadEx::startCompareThreadRX(const EpCfgInfoEx& config, const std::u16string& /*path*/)
{
    join(stopTask_);
    config_ = config;
    const KX790_HANDLE device = takeHandle();
    const std::shared_ptr<CompareDataPathInfo> info = compareInfo_;
    if (!info)
        return false;
    // The old read loop and consumer end before the new reference is opened: each comparison
    // consumer holds its own and nothing else uses it.
    stopIo();
    join(readTask_);
    join(writeTask_);
    join(fileTask_);
    stopAndJoinConsumer();

    ReferenceFile::Error error = ReferenceFile::Error::None;
    std::shared_ptr<const ReferenceFile> reference = ReferenceFile::open(info->txPath, error);
    if (!reference) {
        if (error == ReferenceFile::Error::Empty) {
            if (owner_.prompt)
                owner_.prompt->showMessage(u"文件长度为0，请重新选择文件");
        } else {
            logSystemError(formatString("CreateFileW 调用失败，文件名：{}。", info->txPath));
        }
        return false;
    }
    noteRun(device, config, true);
    try {
        ring_->clear();
        ring_->setBlockSize(config.length);
        ring_->setStopped(false);
        compareActive_.store(true);
        compareRun_.store(true);
        consumerTask_ = launchTask([this, reference, info] { compareConsumer(reference, info); });
        stopRequest_.clear();
        readTask_ = launchTask([this, config, device] {
            readLoop(config, device);
            // Nothing more can come (a read failed, the device is gone): the comparison hands on
            // what is queued and then reports its end instead of waiting for ever.
            ring_->setStopped(true);
        });
    } catch (const std::exception& e) {
        logException(e.what());
        stopRequest_.set();
        ring_->setStopped(true);
        return false;
    }
    return true;
}

void RWThreadEx::compareConsumer(std::shared_ptr<const ReferenceFile> reference,
                                 std::shared_ptr<CompareDataPathInfo> info)
{
    std::uint64_t offset = 0;
    const std::uint64_t size = reference->size();
    try {
        AppendFile rxFile(kSaveBatchBytes);
        const char16_t* openFailed =
            owner_.chinese ? u"保存文件打开失败，请重新打开保存文件" : u"Error saving file, please reopen the file";
        const char16_t* laterFailed =
            owner_.chinese ? u"保存文件出错,请重新打开保存文件" : u"Error saving file, please reopen the file";
        bool fileOk = rxFile.open(info->rxPath, FileWriter::LoopTest);
        if (!fileOk) {
            logSystemError(openFailed);
            ring_->setStopped(true);
        }
        const auto start = std::chrono::steady_clock::now();
        post(kThreadCompare, true);
        pushLog(u"开始测试");
        std::vector<std::uint8_t> expected;
        DataBlock block;
        while (fileOk && ring_->popInto(block)) {
            if (block.length <= 0)
                continue;
            const auto n = static_cast<std::uint64_t>(block.length);
            // Once the dialog has ended the test, what is still queued is saved but not compared.
            const bool comparing = compareActive_.load();
            if (comparing) {
                const std::uint64_t comparable = offset < size ? std::min(n, size - offset) : 0;
                // Bytes past the reference's end are not compared.
                expected.resize(static_cast<std::size_t>(comparable));
                if (!reference->read(offset, expected.data(), expected.size())) {
                    // Another program has shortened the reference: the rest cannot be compared. The
                    // block is still saved below; the stop text and the end report follow.
                    pushLog(formatString(
                        "参考文件读取失败（文件已被截短或无法读取），无法比对第 {:#x} 字节起的数据，测试结束", offset));
                    compareActive_.store(false);
                    reference.reset();
                    ring_->setStopped(true);
                } else if (std::memcmp(block.data(), expected.data(), expected.size()) != 0) {
                    pushLog(formatString("比对失败，发生在第 {:#x} 字节", offset));
                    if (info->stopOnError != 0) {
                        compareActive_.store(false);
                        reference.reset();
                        post(kThreadCompare, false);
                        break;
                    }
                }
                if (reference)
                    offset += n;
            }
            bool done = false;
            if (comparing && offset >= size) {
                // Ended before it is told and reported: the owner never sees an active compare
                // after the report, and the reader's read that follows is no failure.
                compareActive_.store(false);
                pushLog(formatString("测试完成，累计比对 {:#x} 字节，用时 {}", offset,
                                     durationText(std::chrono::steady_clock::now() - start)));
                ring_->setStopped(true);
                reference.reset();
                post(kThreadCompare, false);
                done = true;
            }
            if (!rxFile.isOpen() && !rxFile.open(info->rxPath, FileWriter::LoopTest))
                pushLog(laterFailed);
            if (rxFile.isOpen() && !rxFile.append(block.data(), static_cast<std::size_t>(n)))
                logSystemError(laterFailed);
            if (const auto loss = rxFile.takeLoss())
                pushLog(saveLossText(loss, owner_.chinese));
            if (done || !reference)
                break;
        }
        if (rxFile.isOpen() && !rxFile.flush())
            logSystemError(laterFailed);
        rxFile.close();
        if (const auto loss = rxFile.takeLoss())
            pushLog(saveLossText(loss, owner_.chinese));
        if (!fileOk)
            compareActive_.store(false);
    } catch (const std::exception& e) {
        logException(e.what());
        compareActive_.store(false);
    } catch (...) {
        logException("?");
        compareActive_.store(false);
    }
    // Still active: the ring was stopped from elsewhere (the read loop ended) before completion.
    compareActive_.store(false);
    if (offset < size) {
        pushLog(formatString("停止测试，累计比对 {:#x} 字节", offset));
        post(kThreadCompare, false);
    }
    ring_->setStopped(true);
}

} // namespace valkyn
