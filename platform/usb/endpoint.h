#pragma once
// One endpoint of an opened device: everything the core keeps for it, made when the device is
// opened and kept as long as the device.
//
// Lock order. A thread that holds one of these locks takes only locks further down the list:
//   1. Endpoint::reading()    an IN endpoint's reads, one at a time, held for a whole read
//   2. the gate's lock        the records of the calls in progress; held for bookkeeping and
//                             while the session cancels the endpoint's direct transfers
//   3. UploadStream's or DownloadQueue's own lock (buffered_transfers.h)
//   4. the session's locks    (UsbSession; its completions take 3 only after they let go of 4)
// A reset or an abort takes 2, lets it go, then 3 (through the stream or the queue), and never
// waits for 1: a read holds 1 for as long as it waits on the device.
#include "platform/usb/buffered_transfers.h"
#include "platform/usb/usb_backend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace valkyn::usb {

// The endpoints a handle may use: what the opened device (function) offers.
struct EndpointSpec {
    std::uint8_t address = 0;
    TransferType type = TransferType::Bulk;
    std::uint16_t maxPacket = 0; // wMaxPacketSize & 0x7FF
};

class Endpoint {
public:
    Endpoint(UsbSession& session, const EndpointSpec& spec);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const EndpointSpec& spec() const { return spec_; }
    std::uint8_t address() const { return spec_.address; }
    bool in() const { return (spec_.address & 0x80) != 0; }

    // ---- the gate: which calls an abort ends ----
    //
    // Why a count: a stop is "set a flag, then abort", and a call is "look at the flag, then call";
    // an abort that came before the call reached the device would otherwise be used up and the
    // call wait its whole time-out. A call records itself (under the gate's lock) with the count
    // it began with. An abort raises the count and cancels the endpoint's direct transfers in one
    // step under the session's lock (UsbSession::cancelCalls), which the session looks at a call's
    // count under before it starts its transfer: a call that began before the abort either has its
    // transfer pending and is cancelled, or finds the count raised and ends without moving
    // anything, and a call that began after is not touched. The abort then waits until every call
    // recorded before has ended. A caller that takes the count before it looks at its flag closes
    // the last gap, between its flag and its call.
    std::uint64_t abortCount() const { return aborts_.load(std::memory_order_acquire); }
    CallTicket ticket(std::uint64_t abortCount) const { return CallTicket{&aborts_, abortCount}; }
    const std::atomic<std::uint64_t>& aborts() const { return aborts_; }
    std::size_t callsInProgress() const;

    // A call's record in the gate, for the length of the call.
    class Call {
    public:
        Call(Endpoint& endpoint, std::uint64_t abortCount, bool closed);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        // An abort came after the count the call began with (or the device is closed).
        bool cancelled() const { return !recorded_; }

    private:
        Endpoint& endpoint_;
        const std::uint64_t began_;
        bool recorded_ = false;
    };

    // Raises the abort count and cancels the direct transfers in one step, runs `first` (what
    // buffering must cancel), then waits until every call that began before has ended.
    void endCalls(const std::function<void()>& first);

    // ---- buffering ----
    // The IN endpoint's upload, the OUT endpoint's download queue; null for the other direction
    // and for a control endpoint.
    UploadStream* upload() const { return upload_.get(); }
    DownloadQueue* download() const { return download_.get(); }
    // Whether writes are queued (OUT). A write reads it once, and its own answer says what
    // became of its bytes.
    bool buffersWrites() const { return buffersWrites_.load(std::memory_order_acquire); }
    void setBuffersWrites(bool on) { buffersWrites_.store(on, std::memory_order_release); }

    // ---- what an IN endpoint keeps between reads ----
    // The rest of a packet that a read did not want waits here for the next read. Under reading().
    struct Carry {
        std::vector<std::uint8_t> bytes;
        std::size_t pos = 0;
        std::vector<std::uint8_t> staging; // a read's whole packets, when its length is not
        std::size_t left() const { return bytes.size() - pos; }
    };
    std::mutex& reading() { return reading_; }
    Carry& carry() { return carry_; } // under reading()
    // Bytes carried, readable without the lock.
    std::size_t carried() const { return carried_.load(std::memory_order_acquire); }
    void noteCarried() { carried_.store(carry_.left(), std::memory_order_release); } // under reading()
    // Drops what is carried, unless a read holds the endpoint: such a read found nothing kept
    // when it began, and what it keeps afterwards came after the reset.
    void dropCarriedUnlessReading();

private:
    UsbSession& session_;
    const EndpointSpec spec_;

    mutable std::mutex gate_;
    std::condition_variable ended_; // a call that began before the present count has ended
    std::atomic<std::uint64_t> aborts_{0};
    std::size_t current_ = 0; // calls begun at the present count
    std::size_t older_ = 0;   // calls begun before it: an abort waits for these

    std::atomic<bool> buffersWrites_{false};

    std::mutex reading_;
    Carry carry_;
    std::atomic<std::size_t> carried_{0};

    // Last: they end (cancel and wait for what they have in flight) before the rest goes.
    std::unique_ptr<UploadStream> upload_;
    std::unique_ptr<DownloadQueue> download_;
};

} // namespace valkyn::usb
