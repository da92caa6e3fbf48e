#include "engine/sent_writes.h"

#include <algorithm>

#include "platform/usb/usb_stack.h"

namespace valkyn {

namespace {
// Beyond a transfer's time-out: how long a queue that does not move is still waited for.
constexpr auto kStallMargin = std::chrono::seconds(1);
// Buffers kept for copies (a queue of small writes holds more; those are made afresh).
constexpr std::size_t kMaxSpare = 64;
} // namespace

SentWrites::SentWrites(KX790_HANDLE device, std::uint8_t number, PassOn passOn)
    : device_(device == usb::kInvalidHandle ? nullptr : usb::UsbStack::instance().find(device)),
      number_(number),
      passOn_(std::move(passOn))
{
    if (device_)
        notSentBefore_ = device_->downloadCounts(number_).notSent;
}

SentWrites::~SentWrites() = default;

std::uint64_t SentWrites::wentByCounts(std::size_t& inFlight) const
{
    inFlight = 0;
    if (!device_)
        return accepted_;
    const auto counts = device_->downloadCounts(number_);
    inFlight = counts.inFlight;
    // What is queued now is a level, not a total: the run's own queued bytes are at most all of it
    // (what was queued before them goes first), so some may be held back a while, none counted early.
    const std::uint64_t notSent = counts.notSent > notSentBefore_ ? counts.notSent - notSentBefore_ : 0;
    const std::uint64_t missing = std::min<std::uint64_t>(accepted_, counts.queued + notSent);
    return std::max(sent_, accepted_ - missing);
}

void SentWrites::written(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count)
{
    if (count == 0)
        return;
    accepted_ += count;
    if (waiting_.empty() && !(device_ && device_->bufferedDownload())) {
        // A direct write: it went before it returned (it waits for what was queued before it).
        sent_ += count;
        passOn_(data, shared, offset, count);
        return;
    }
    std::size_t inFlight = 0;
    const std::uint64_t went = wentByCounts(inFlight);
    if (waiting_.empty() && went == accepted_) {
        // Sent already (a direct write, or a queue that keeps up): handed on as it is.
        sent_ += count;
        passOn_(data, shared, offset, count);
        return;
    }
    Waiting w;
    w.count = count;
    if (shared) {
        w.shared = *shared;
        w.offset = offset;
    } else {
        if (!spare_.empty()) {
            w.copy = std::move(spare_.back());
            spare_.pop_back();
        }
        w.copy.assign(data, data + count);
    }
    waiting_.push_back(std::move(w));
    handOnUpTo(went);
}

void SentWrites::handOnUpTo(std::uint64_t went)
{
    while (!waiting_.empty() && sent_ < went) {
        Waiting& w = waiting_.front();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.count, went - sent_));
        passOn_(w.data(), w.shared ? &w.shared : nullptr, w.offset, n);
        sent_ += n;
        if (n < w.count) { // the rest of a transfer that failed after part of it went
            w.offset += n;
            w.count -= n;
            continue;
        }
        if (!w.shared && spare_.size() < kMaxSpare)
            spare_.push_back(std::move(w.copy));
        waiting_.pop_front();
    }
}

std::uint64_t SentWrites::settle()
{
    if (sent_ == accepted_)
        return 0;
    std::size_t inFlight = 0;
    handOnUpTo(wentByCounts(inFlight));
    if (inFlight > 0 && sent_ < accepted_ && device_) {
        const auto* ep = device_->endpoint(number_ & 0x0F);
        const auto stall = (ep ? device_->timeoutFor(ep->type, false) : std::chrono::milliseconds(0)) + kStallMargin;
        device_->waitDownloadIdle(number_, stall); // what has not gone by then is not counted as sent
        handOnUpTo(wentByCounts(inFlight));
    }
    const std::uint64_t notSent = accepted_ - sent_;
    for (auto& w : waiting_)
        if (!w.shared && spare_.size() < kMaxSpare)
            spare_.push_back(std::move(w.copy));
    waiting_.clear();
    // Counted afresh from here: what was given up is no longer the run's.
    accepted_ = sent_;
    if (device_)
        notSentBefore_ = device_->downloadCounts(number_).notSent;
    return notSent;
}

} // namespace valkyn
