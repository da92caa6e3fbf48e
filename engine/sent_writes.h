#pragma once
// What the device took of the writes one run of a send handed to the driver. A buffered write
// returns as soon as its bytes are queued, and a queued transfer may still fail or be cancelled;
// its bytes count as sent (counters, record, capture, speed) only once the driver says they went,
// in the order they were written. A direct write has gone when it returns and passes on at once.
//
// The driver's counts of the endpoint's queue tell what went: of the bytes the run's writes
// handed over, those still queued and those that failed or were cancelled did not (yet) go. The
// counts are taken relative to the run's start; another writer on the same endpoint at the same
// time would be taken for this one.
//
// Thread: the run's own (the I/O task).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/usb/kx790.h"

namespace valkyn {

namespace usb {
class OpenDevice;
}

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

    // A write returned with count bytes written (sent or queued). shared, when not null, holds the
    // data from offset on and never changes; else the bytes are copied if they must wait.
    void written(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count);
    // Waits until nothing is in flight on the endpoint any more (or no queued transfer has ended
    // for a transfer's time-out and a second), hands on what went and forgets the rest. Returns the bytes
    // of the run's writes that did not go (since the last settle).
    std::uint64_t settle();
    // Bytes handed on so far.
    std::uint64_t sent() const { return sent_; }

private:
    struct Waiting {
        Shared shared;
        std::vector<std::uint8_t> copy;
        std::size_t offset = 0;
        std::uint32_t count = 0;
        const std::uint8_t* data() const { return shared ? shared->data() + offset : copy.data(); }
    };
    // Bytes of the run's writes that went, by the driver's counts.
    std::uint64_t wentByCounts(std::size_t& inFlight) const;
    // Hands on waiting writes until `went` bytes are handed on in all.
    void handOnUpTo(std::uint64_t went);

    std::shared_ptr<usb::OpenDevice> device_; // null: a handle that is no more (writes fail)
    std::uint8_t number_;
    PassOn passOn_;
    std::uint64_t notSentBefore_ = 0;
    std::uint64_t accepted_ = 0; // bytes of the run's writes
    std::uint64_t sent_ = 0;     // of them handed on
    std::deque<Waiting> waiting_;
    std::vector<std::vector<std::uint8_t>> spare_; // copies' buffers for reuse
};

} // namespace valkyn
