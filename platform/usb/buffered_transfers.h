#pragma once
// Buffered upload and download of one endpoint: several transfers kept in flight through
// UsbSession::submit, so that the link does not stand idle between one read (or write) of the
// program and the next.
//
// Upload (IN): transfers of a fixed size are kept in flight; what they bring is kept in the order
// they were submitted and served to reads. A read takes what is kept, up to its length, joining
// transfers only where the earlier one ended full (a short packet, a time-out or an error ends a
// read as it ends a transfer), or waits for the next transfer up to its time-out. When the kept
// bytes reach the bound, transfers are submitted again only as reads make room; the device then
// waits (NAKs) as it does when nothing is buffered.
//
// Download (OUT): each write becomes one transfer of its own (its packet borders stay), queued at
// once; the write returns as soon as its bytes are copied. A transfer that fails ends the queue
// (the later ones are cancelled) and its failure is the result of the next write.
//
// Thread: any; one reader at a time per upload (the core serialises reads of an endpoint).
#include "platform/usb/usb_backend.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace valkyn::usb {

// Bounds of a buffered upload: transfers in flight at most 256 and 4 MiB (at least 2; about 10 ms
// of a 400 MB/s link), and bytes kept in all (in flight and waiting to be read) at most 8 MiB (at
// least 4 transfers).
inline constexpr std::size_t kUploadMaxInFlight = 256;
inline constexpr std::size_t kUploadBytesInFlight = 4u << 20;
inline constexpr std::size_t kUploadBytesKept = 8u << 20;
// Bounds of a buffered download: at most 64 writes and 4 MiB queued (a larger write goes alone).
inline constexpr std::size_t kDownloadMaxQueued = 64;
inline constexpr std::size_t kDownloadBytesQueued = 4u << 20;

class UploadStream {
public:
    UploadStream(UsbSession& session, std::uint8_t address, TransferType type, std::size_t maxPacket);
    ~UploadStream(); // cancels what is in flight and waits until it has ended
    UploadStream(const UploadStream&) = delete;
    UploadStream& operator=(const UploadStream&) = delete;

    // On with transfers of `size` bytes (rounded up to whole packets), each with this time-out.
    void start(std::size_t size, std::chrono::milliseconds timeout);
    // Off: what is in flight is cancelled, waiting reads end; what was kept is still served.
    void stop();
    // Cancels what is in flight and ends waiting reads; the next read submits again.
    void abort();
    // Cancels what is in flight, waits for it, and drops what is kept (a reset of the endpoint or
    // the device); submitting resumes with resume().
    void suspendAndDrop();
    void resume();

    // Serves a read. `unbuffered` is set (and nothing done) when the upload is off and nothing is
    // kept or in flight: the caller reads directly then. Results: Success (with bytes), Timeout,
    // Cancelled (an abort, switch-off or reset ended the wait), or the failure a transfer met.
    UsbError read(std::uint8_t* buffer, std::size_t length, std::chrono::milliseconds timeout, std::size_t& got,
                  bool& unbuffered);

    struct Counts {
        std::size_t buffered = 0; // bytes kept and not yet read
        std::size_t inFlight = 0; // transfers
    };
    Counts counts() const;

private:
    struct Slot;
    void fillLocked();
    void completed(Slot* slot, UsbError result);
    void pushErrorLocked(std::deque<std::unique_ptr<Slot>>::iterator at, UsbError e);
    void waitIdleLocked(std::unique_lock<std::mutex>& lock);

    UsbSession& session_;
    const std::uint8_t address_;
    const TransferType type_;
    const std::size_t maxPacket_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;
    bool paused_ = false;      // an abort or a reset: no submitting until a read (or resume)
    bool unsupported_ = false; // the backend moves one transfer at a time
    std::size_t size_ = 0, depth_ = 2, capacity_ = 4;
    std::chrono::milliseconds timeout_{500};
    std::deque<std::unique_ptr<Slot>> order_; // in flight and kept, in submission order
    std::vector<std::unique_ptr<Slot>> spare_;
    std::size_t inFlight_ = 0, buffered_ = 0, errors_ = 0;
    std::uint64_t epoch_ = 0; // raised by a drop: older transfers' bytes are not kept
    std::uint64_t wakes_ = 0; // raised to end waiting reads
};

class DownloadQueue {
public:
    DownloadQueue(UsbSession& session, std::uint8_t address, TransferType type);
    ~DownloadQueue(); // cancels what is queued and waits until it has ended
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    // Queues a copy of the bytes as one transfer, waiting up to `timeout` for room. Results:
    // Success (queued = length); the failure of an earlier queued transfer (nothing queued; it is
    // reported once); Timeout; Cancelled (an abort ended the wait); NotSupported (the backend has
    // no submitted transfers: the caller writes directly).
    UsbError write(const std::uint8_t* data, std::size_t length, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds transferTimeout, std::size_t& queued);
    // Waits up to `timeout` until the queue is empty; then gives (and clears) a failure not yet
    // reported. For a direct write after the queue, so that the order on the bus holds.
    UsbError settle(std::chrono::milliseconds timeout);
    // Cancels what is queued, waits until it has ended (at most about a second) and returns the
    // bytes that were not sent; ends waiting writes. A failure not yet reported stays.
    std::uint64_t abort();

    struct Counts {
        std::size_t queued = 0;    // bytes queued and not yet sent
        std::size_t inFlight = 0;  // transfers
        std::uint64_t notSent = 0; // bytes of queued writes that never went, in all
    };
    Counts counts() const;

private:
    struct Slot;
    void completed(Slot* slot, UsbError result);

    UsbSession& session_;
    const std::uint8_t address_;
    const TransferType type_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::unique_ptr<Slot>> queue_;
    std::vector<std::unique_ptr<Slot>> spare_;
    std::size_t queued_ = 0, inFlight_ = 0;
    std::uint64_t notSent_ = 0;
    UsbError failure_ = UsbError::Success;
    std::uint64_t epoch_ = 0; // raised by an abort or a failure: the cancelled ones are no failure of their own
    std::uint64_t wakes_ = 0;
};

} // namespace valkyn::usb
