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
// Thread: the run's own (the I/O task).
#include <cstdint>
#include <deque>
#include <string>
#include <functional>
#include <memory>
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

    SentWrites(KX790_HANDLE device, std::uint8_t number, PassOn passOn);
    ~SentWrites();
    SentWrites(const SentWrites&) = delete;
    SentWrites& operator=(const SentWrites&) = delete;

    // Writes count bytes (data; when shared is not null it holds them from offset on and never
    // changes, else they are copied if they must wait) through the driver, ended by any abort of
    // the endpoint after abortCount. True: the driver took count bytes (it is set to them), which
    // are handed on once they went. False: the write failed (the thread's last error tells why)
    // and took nothing.
    bool write(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t& count,
               std::uint64_t abortCount);

    // Bytes of writes the driver took that did not go, and why: the errno-style result of the
    // first of them that failed (ETIMEDOUT, EIO, ...) before ECANCELED (cancelled by an abort, a
    // reset, or a failure ahead of it); 0 when none.
    struct Loss {
        std::uint64_t bytes = 0;
        int error = 0;
        // Not only cancelled: a failure that a send tells.
        bool failed() const;
    };
    // Hands on what has gone so far; the loss found since the last takeLoss or settle.
    Loss takeLoss();
    // Waits until every write the driver took has ended (or the queue has not moved for a
    // transfer's time-out and a second: what has not ended then is counted as lost), hands on
    // what went; the loss since the last takeLoss or settle.
    Loss settle();
    // Bytes handed on so far.
    std::uint64_t sent() const { return sent_; }

private:
    struct Waiting;
    void record(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count,
                std::shared_ptr<usb::QueuedWrite> ticket);
    // Hands on the writes at the front that have ended.
    void handOnEnded();
    void lose(std::uint64_t bytes, int error);

    KX790_HANDLE handle_;
    std::shared_ptr<usb::OpenDevice> device_; // for the waits; null: a handle that is no more
    std::uint8_t number_;
    PassOn passOn_;
    std::uint64_t sent_ = 0; // bytes handed on
    Loss loss_;              // since the last takeLoss or settle
    std::deque<Waiting> waiting_;
    std::vector<std::vector<std::uint8_t>> spare_; // copies' buffers for reuse
    std::vector<std::shared_ptr<usb::QueuedWrite>> spareTickets_; // ended and read: for reuse
};

} // namespace valkyn
