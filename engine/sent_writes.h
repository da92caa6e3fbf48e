#pragma once
// The account of one run's writes to an OUT endpoint: it makes the writes and counts and shows
// (hands on) their bytes once they went, in the order they were written, and tells which did not.
//
// Each write says what became of its bytes when it returns: they went (a direct write), or they
// were queued (buffered download) with a ticket that tells, once the transfer has ended, how many
// of them went; or the write failed and took nothing. The account follows those answers alone,
// never a flag or a count of the driver read afterwards, so another window that switches the
// buffering or writes to the same endpoint meanwhile changes nothing in it.
//
// What a cancellation that the run did not ask for (a reset of the device or the endpoint,
// another window's stop, the queue's cancel behind a head that ran out of time but went after
// all) kept from the device is written again, in order, from the first byte that did not go,
// before anything the run writes after it: such a run goes on as its direct form does. What a
// failure kept from the device is the run's loss, told by it once, and nothing follows the hole.
//
// Thread: the run's own (the I/O task).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/kx790.h"

namespace valkyn {

namespace usb {
class OpenDevice;
}

// The failure line of a send that tells the bytes that did not go (the system's error text follows).
std::u16string notSentText(std::uint8_t endpoint, std::uint64_t bytes);

class SentWrites {
public:
    using Shared = std::shared_ptr<const std::vector<std::uint8_t>>;
    // Hands on count bytes the device took: data, or (when not null) shared from offset on.
    using PassOn =
        std::function<void(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count)>;
    // Whether the run's own stop has been asked for: what it cancels is not written again.
    using Stopped = std::function<bool()>;

    SentWrites(KX790_HANDLE device, std::uint8_t number, PassOn passOn, Stopped stopped);
    ~SentWrites();
    SentWrites(const SentWrites&) = delete;
    SentWrites& operator=(const SentWrites&) = delete;

    // Writes count bytes (data; when shared is not null it holds them from offset on and never
    // changes, else they are copied if they must wait) through the driver, ended by any abort of
    // the endpoint after abortCount; what a cancellation cut short before is written again first.
    // True: the driver took count bytes (it is set to them), which are handed on once they went.
    // False (nothing of these bytes taken; the thread's last error tells why): the run's stop or
    // a cancellation from outside during the call (ECANCELED), or a failure, this write's own or
    // that of an earlier write of the account that no takeLoss or settle has given yet.
    bool write(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t& count,
               std::uint64_t abortCount);

    // Bytes of writes the driver took that did not go, and why: the errno-style result of the
    // first of them that failed (ETIMEDOUT, EIO, ...) before ECANCELED (cancelled by the run's
    // stop); 0 when none.
    struct Loss {
        std::uint64_t bytes = 0;
        int error = 0;
        // Not only cancelled: a failure that a send tells.
        bool failed() const;
    };
    // Hands on what has gone so far; the loss found since the last takeLoss or settle.
    Loss takeLoss();
    // Writes again what a cancellation cut short (unless the run stopped or failed), waits until
    // every write the driver took has ended (each by its own time-out; a completion that does not
    // come within the longest of them and a second is counted as lost), hands on what went; the
    // loss since the last takeLoss or settle.
    Loss settle();
    // Bytes handed on so far.
    std::uint64_t sent() const { return sent_; }

private:
    struct Waiting;
    using Ticket = std::shared_ptr<usb::QueuedWrite>;
    // One driver call with the ticket machinery; the ticket of a queued write, or null.
    bool call(const std::uint8_t* data, std::uint32_t& count, std::uint64_t abortCount, Ticket& ticket);
    void record(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count,
                Ticket ticket);
    // Hands on the writes at the front that have ended, up to one that a cancellation from
    // outside cut short (collect takes it and what follows it); a failure loses the rest.
    void handOnEnded();
    // Moves a cut-short front and every write after it into resend_; whether it did.
    bool collect();
    // Writes resend_ out; false when the stop or a failure came first (last error set).
    bool resend();
    // Waits until every queued write of the account has ended (or the queue stalls).
    void waitAllEnded();
    // A failure: nothing after the hole goes; what did not go of the rest is lost.
    void loseRest();
    // A write that failed with `error`: the rest is lost (loseRest), and false with the error set.
    bool fail(int error);
    // Hands on the first `went` bytes of the write and counts them as sent.
    void handOn(const Waiting& w, std::uint32_t went);
    // Hands on what went of every write left and counts the rest as lost (not ended: ETIMEDOUT).
    void dropAll();
    void lose(std::uint64_t bytes, int error);
    void noteError(int error);
    void recycle(Waiting& w);
    void recycleTicket(Waiting& w);
    const usb::QueuedWrite* lastQueued() const;

    KX790_HANDLE handle_;
    std::shared_ptr<usb::OpenDevice> device_; // for the waits; null: a handle that is no more
    std::uint8_t number_;
    PassOn passOn_;
    Stopped stopped_;
    std::uint64_t sent_ = 0; // bytes handed on
    Loss loss_;              // since the last takeLoss or settle
    bool failed_ = false;    // a failure found since then: writes are refused until it is given
    std::deque<Waiting> waiting_; // taken by the driver, not handed on yet, in order
    std::deque<Waiting> resend_;  // cut short by a cancellation: to be written again, in order
    std::vector<std::vector<std::uint8_t>> spare_; // copies' buffers for reuse
    std::vector<Ticket> spareTickets_;              // ended and read: for reuse
};

} // namespace valkyn
