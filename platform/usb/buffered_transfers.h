#pragma once
// Buffered upload and download of one endpoint: several transfers kept in flight through
// UsbSession::submit, so that the link does not stand idle between one read (or write) of the
// program and the next.
//
// Upload (IN): transfers of a fixed size are kept in flight; what they bring is kept in the order
// they were submitted and served to reads exactly as direct reads would have taken it from the
// device: a read of `want` bytes (a whole number of packets) takes whole packets until it has
// `want` or a packet shorter than the maximum (a zero-length one too) ends it; a transfer that
// ended full is followed into the next one, waiting for it as a direct transfer waits for its
// next packet. A transfer that ended by a time-out or an abort ends a read after its bytes; one
// that failed gives its bytes, then its failure. When the kept bytes reach the bound, transfers
// are submitted again only as reads make room; the device then waits (NAKs) as it does when
// nothing is buffered.
//
// Download (OUT): each write becomes one transfer of its own (its packet borders stay), queued at
// once; the write returns as soon as its bytes are copied. A transfer that leaves bytes behind
// ends the queue: the later ones are cancelled, so that no byte reaches the device behind a hole.
// What became of a write's bytes is its ticket's alone (QueuedWrite): a write that asks for one is
// never told another write's failure. Only a write that asks for none (the library's plain call)
// has the queue keep its failure, as the result of the next such write, which waits until the
// cancelled ones have ended; a reset and a switch of the buffering drop it with the queue.
//
// Time-outs: a queued transfer or a transfer kept in flight for reads fails by its time-out only
// where the same call, made directly, would have. The backend's own clock of a transfer starts
// when it is submitted, which for a queue is long before the device can take it; so the
// transfers go with a bound that only guards against a lost completion, and the clock is kept
// here. Download: the transfer at the head of the queue has its own write's time-out (the
// time-outs may differ from write to write) from when the one ahead of it ended (or from its
// submission into an empty queue); a watch thread cancels the queue when it runs out. The head's
// completion then decides its fate: every byte went, a success (the ones behind it were cancelled
// and are written again by whoever made them); bytes left behind, a Timeout. Upload: a read that
// runs out of its time-out while the next transfer is still in flight cancels what is in flight
// and takes what that transfer had brought, as a direct read's time-out would.
//
// Calls that must end: every call carries the abort count its endpoint had when the call began
// (CallTicket); whoever ends calls (an abort, a switch-off, a reset, a close) raises the count
// first, so that a call that has begun but not yet reached its wait ends too.
//
// Thread: any; one reader at a time per upload (the core serialises reads of an endpoint).
#include "platform/usb/usb_backend.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace valkyn::usb {

// Bounds of a buffered upload. In flight: at first at most 256 transfers and 4 MiB (at least 2);
// then enough for 40 ms at the rate the endpoint is measured to deliver, up to 1024 transfers and
// 16 MiB (the kernel's default bound on the buffers of transfers in flight; 40 ms of a 400 MB/s
// link). Kept in all (in flight and waiting to be read): at most 8 MiB (at least 4 transfers), or
// twice what is in flight when that is more.
inline constexpr std::size_t kUploadMaxInFlight = 256;
inline constexpr std::size_t kUploadBytesInFlight = 4u << 20;
inline constexpr std::chrono::milliseconds kUploadInFlightTime{40};
inline constexpr std::size_t kUploadMaxInFlightGrown = 1024;
inline constexpr std::size_t kUploadBytesInFlightGrown = 16u << 20;
inline constexpr std::size_t kUploadBytesKept = 8u << 20;
// Bounds of a buffered download: 4 MiB queued (a larger write goes alone), and at most 4096
// writes, so that small writes do not make the library's and the kernel's per-transfer lists long.
inline constexpr std::size_t kDownloadMaxQueued = 4096;
inline constexpr std::size_t kDownloadBytesQueued = 4u << 20;

// Completions that a backend runs one after another on one thread (a burst it reaped at once):
// while a CompletionBurst lives on that thread, the completions of buffered transfers are
// gathered and handed to their upload or download when it ends (or when it is full), so that each
// takes its lock and wakes its waiting reader or writer once for the burst, not once per transfer.
// A backend opens one around the `done` calls of a burst; the transfers' ends stay in order.
class CompletionBurst {
public:
    class Receiver {
    public:
        // The completions of `count` transfers of this receiver, in the order they ended.
        virtual void completedBurst(void* const* slots, const UsbError* results, std::size_t count) = 0;

    protected:
        ~Receiver() = default;
    };
    CompletionBurst();
    ~CompletionBurst();
    CompletionBurst(const CompletionBurst&) = delete;
    CompletionBurst& operator=(const CompletionBurst&) = delete;
    // Gathers a completion into the burst open on this thread; false when there is none.
    static bool gather(Receiver* to, void* slot, UsbError result);

private:
    void flush();
    static constexpr std::size_t kMax = 64;
    std::array<Receiver*, kMax> to_{};
    std::array<void*, kMax> slots_{};
    std::array<UsbError, kMax> results_{};
    std::size_t count_ = 0;
    CompletionBurst* outer_ = nullptr;
};

// What became of the bytes of one queued write, told by its queue once the transfer has ended. The
// writer holds it through the ticket its write handed out, for as long as it wants to know: the
// write's own answer, not a flag or a count read afterwards, says which bytes went.
struct QueuedWrite {
    std::size_t length = 0;
    std::chrono::milliseconds timeout{0}; // the write's own, from when the device could take it
    // Set (release) once the transfer has ended; `went` and `result` hold from then on.
    std::atomic<bool> ended{false};
    std::size_t went = 0;
    // Success when every byte went; Timeout when the device did not take the head of the queue in
    // time; Cancelled when it was cancelled (an abort, a reset, a failure ahead of it); another
    // failure the transfer met (a transfer that ended short without one: Io).
    UsbError result = UsbError::Success;
    // Whether it ended with bytes left behind (under its queue's lock, or once `ended` is seen).
    bool cutShort() const { return ended.load(std::memory_order_acquire) && went < length; }
};
using WriteTicket = std::shared_ptr<QueuedWrite>;

// The abort count of an endpoint when a call began: once it has been raised, the call ends.
struct CallTicket {
    const std::atomic<std::uint64_t>* aborts = nullptr;
    std::uint64_t taken = 0;
    bool stale() const { return aborts && aborts->load(std::memory_order_acquire) != taken; }
};

class UploadStream final : private CompletionBurst::Receiver {
public:
    UploadStream(UsbSession& session, std::uint8_t address, TransferType type, std::size_t maxPacket);
    ~UploadStream(); // cancels what is in flight and waits until it has ended
    UploadStream(const UploadStream&) = delete;
    UploadStream& operator=(const UploadStream&) = delete;

    // On with transfers of `size` bytes (rounded up to whole packets). Reads time themselves (see
    // the file comment): the transfers have no time-out of their own.
    void start(std::size_t size);
    // Off: what is in flight is cancelled; what was kept is still served. (The caller ends the
    // waiting reads by raising their endpoint's abort count.)
    void stop();
    // Cancels what is in flight; nothing is submitted again until a read that began after it.
    void abort();
    // Cancels what is in flight, waits for each cancelled transfer's end and drops what is kept (a
    // reset of the endpoint or the device). Until resume() nothing is submitted and reads wait.
    void suspendAndDrop();
    void resume();
    // The end of a reader's run: cancels what is in flight and waits for each cancelled
    // transfer's end, keeping what the transfers brought. Until a read finds nothing kept (or a
    // start or resume) nothing is submitted, and a read that would wait for the next transfer
    // returns what it has: the reader takes exactly what was kept, with reads that return at once.
    void drain();

    // Serves a read of `want` bytes, a whole number of maximum-size packets. `unbuffered` is set
    // (and nothing done) when the upload is off and nothing is kept or in flight: the caller reads
    // directly then. Results: Success (with bytes, or none for a zero-length packet), Timeout,
    // Cancelled (the ticket went stale before a byte was taken), or the failure a transfer met.
    UsbError read(std::uint8_t* buffer, std::size_t want, std::chrono::milliseconds timeout, std::size_t& got,
                  bool& unbuffered, const CallTicket& ticket);

    struct Counts {
        std::size_t buffered = 0; // bytes kept and not yet read
        std::size_t inFlight = 0; // transfers
        std::size_t buffers = 0;  // transfer buffers made so far
    };
    Counts counts() const;
    // From start() to stop(); off as well when the backend cannot keep transfers in flight.
    bool on() const
    {
        std::lock_guard lock(mutex_);
        return on_;
    }

private:
    struct Slot;
    enum class Wait { Ready, Cancelled, Timeout, Off };
    // Gives a free slot a buffer of the transfer size.
    void fitLocked(Slot& s);
    void fillLocked();
    void completed(Slot* slot, UsbError result);
    void completedBurst(void* const* slots, const UsbError* results, std::size_t count) override;
    void endedLocked(Slot* slot, UsbError result);
    void pushErrorLocked(std::list<Slot>::iterator at, UsbError e);
    // A free slot (at the end of spare_), made if there is none.
    std::list<Slot>::iterator spareLocked();
    void waitIdleLocked(std::unique_lock<std::mutex>& lock);
    // Waits until the oldest transfer has ended (and no reset is under way).
    Wait waitFrontLocked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                         const CallTicket& ticket);
    void recycleFrontLocked();

    UsbSession& session_;
    const std::uint8_t address_;
    const TransferType type_;
    const std::size_t maxPacket_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;
    bool paused_ = false;      // an abort: no submitting until a read that began after it
    bool drained_ = false;     // drain() (paused too): a read unpauses only when nothing is kept
    bool resetting_ = false;   // a reset: no submitting, reads wait, until resume()
    bool unsupported_ = false; // the backend moves one transfer at a time
    bool expiring_ = false;    // a read ran out of time: what is in flight is being cancelled
    int readers_ = 0;          // reads waiting for a transfer's end
    std::size_t buffers_ = 0;
    std::size_t size_ = 0, depth_ = 2, capacity_ = 4;
    std::size_t baseDepth_ = 2, maxDepth_ = 2, baseCapacity_ = 4;
    // The delivery rate, measured over windows of completions.
    std::chrono::steady_clock::time_point rateSince_{};
    std::size_t rateBytes_ = 0;
    void measureLocked(std::size_t got);
    // In flight and kept, in submission order, and free: a fixed set made when buffering starts,
    // moved between the two lists (never copied or allocated again); each slot knows its place,
    // so that a completion finds it without a search.
    std::list<Slot> order_;
    std::list<Slot> spare_;
    std::size_t inFlight_ = 0, buffered_ = 0, errors_ = 0;
    std::uint64_t epoch_ = 0; // raised by a drop: older transfers' bytes are not kept
};

class DownloadQueue final : private CompletionBurst::Receiver {
public:
    DownloadQueue(UsbSession& session, std::uint8_t address, TransferType type);
    ~DownloadQueue(); // cancels what is queued and waits until it has ended
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    // Queues a copy of the bytes as one transfer, waiting up to `timeout` for room; the transfer
    // fails by the same time-out counted from when the device could first take it (see the file
    // comment). Results: Success (queued = length); Timeout (no room came: what was queued is
    // cancelled, as after a failure); Cancelled (the call's ticket went stale, or `after` was cut
    // short: nothing may follow it to the device); NotSupported (the backend has no submitted
    // transfers: the caller writes directly).
    // `fate` not null: a write that asks what becomes of its bytes. On Success it receives the
    // ticket that tells; a ticket it holds on entry is one its caller is done with (ended, read),
    // whose storage is used again. Such a write is never given another write's failure.
    // `fate` null: the library's plain write, which reports the failure of an earlier plain write
    // instead of queuing (nothing queued; reported once, after the transfers it cancelled ended).
    // `after`: the write just before this one of the same writer, while it may still be in flight.
    UsbError write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds timeout,
                   std::size_t& queued, const CallTicket& ticket, WriteTicket* fate = nullptr,
                   const QueuedWrite* after = nullptr);
    // Waits until the queue is empty (each transfer in it fails by its own time-out, so the wait
    // ends), for a direct write after the queue, so that the order on the bus holds: its own
    // time-out counts from when the device can take it, after the queue. Cancelled when the call's
    // ticket went stale first, or `after` (as for write) was cut short. `plain`: the library's
    // plain write, which gives (and clears) an earlier plain write's failure not yet reported.
    UsbError settle(const CallTicket& ticket, const QueuedWrite* after, bool plain);
    // Waits until `write` has ended, or no queued transfer has ended for `stall`; whether it ended.
    bool waitEnded(const QueuedWrite& write, std::chrono::milliseconds stall);
    // Drops a failure not yet reported (a switch of the buffering: it goes with the queue).
    void dropFailure();
    // Cancels what is queued and waits for the end of each cancelled transfer (libusb delivers one
    // for each). A failure not yet reported stays.
    void abort();
    // As abort(), and writes wait until resume() (a reset of the endpoint or the device). The
    // queue's failure goes with what it held.
    void suspend();
    void resume();

    struct Counts {
        std::size_t queued = 0;    // bytes queued and not yet sent
        std::size_t inFlight = 0;  // transfers
        std::uint64_t notSent = 0; // bytes of queued writes that never went, in all
    };
    Counts counts() const;

private:
    struct Slot;
    void completed(Slot* slot, UsbError result);
    void completedBurst(void* const* slots, const UsbError* results, std::size_t count) override;
    // One transfer's end; whether a waiting thread must be woken.
    bool endedLocked(Slot* slot, UsbError result);
    // Cancels what is queued and waits for each cancelled transfer's end.
    void cancelLocked(std::unique_lock<std::mutex>& lock);
    // The watch thread: ends the queue when its head runs out of its time-out.
    void watch();
    // The head has changed: wakes the watch thread if the new head's deadline comes first.
    void newHeadLocked();

    UsbSession& session_;
    const std::uint8_t address_;
    const TransferType type_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Slot> queue_; // in flight, in submission order; free ones in spare_ (each knows its place)
    std::list<Slot> spare_;
    std::size_t queued_ = 0, inFlight_ = 0;
    std::chrono::milliseconds timeoutsQueued_{0}; // the time-outs of the writes in flight, together
    std::uint64_t notSent_ = 0;
    UsbError failure_ = UsbError::Success; // of a plain write, for the next plain write
    std::uint64_t epoch_ = 0; // raised by an abort or a failure: the cancelled ones are no failure of their own
    // The epoch the watch thread cancelled last because its head ran out of time.
    std::uint64_t deadlineEpoch_ = std::numeric_limits<std::uint64_t>::max();
    int suspended_ = 0;       // aborts and resets under way: writes wait
    // Writers waiting for room, woken once the queue has fallen to `wakeBytes_` (room for their
    // write and some more, so that one wake-up lets several writes go); others wait for the
    // queue's end, which always wakes. `ended_` counts completions.
    int roomWaiters_ = 0;
    std::size_t wakeBytes_ = 0;
    std::uint64_t ended_ = 0;
    int endWaiters_ = 0; // waitEnded: woken by every burst of completions
    // Since when the head of the queue could go to the device.
    std::chrono::steady_clock::time_point headSince_{};
    std::condition_variable watchChanged_;
    // The deadline the watch thread sleeps until; for ever while it waits for a head.
    std::chrono::steady_clock::time_point watchUntil_ = std::chrono::steady_clock::time_point::max();
    bool stopping_ = false;
    std::thread watcher_; // started by the first write; stopped and joined by the destructor
};

} // namespace valkyn::usb
