#include "engine/sent_writes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "engine/text_utils.h"
#include "platform/usb/usb_stack.h"

namespace valkyn {

namespace {
// Beyond a transfer's time-out: how long a queue that does not move is still waited for.
constexpr auto kStallMargin = std::chrono::seconds(1);
// Buffers kept for copies (a queue of small writes holds more; those are made afresh).
constexpr std::size_t kMaxSpare = 64;
} // namespace

// A write the driver took whose bytes are not handed on yet: queued (with its ticket), or a
// direct one behind queued ones, which went already.
struct SentWrites::Waiting {
    std::shared_ptr<usb::QueuedWrite> ticket; // null: went
    Shared shared;
    std::vector<std::uint8_t> copy;
    std::size_t offset = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data() const { return shared ? shared->data() + offset : copy.data(); }
    bool ended() const { return !ticket || ticket->ended.load(std::memory_order_acquire); }
    std::size_t went() const { return ticket ? std::min<std::size_t>(ticket->went, count) : count; }
};

std::u16string notSentText(std::uint8_t endpoint, std::uint64_t bytes)
{
    return formatString("EP:{} OUT端点发送失败，{} B 数据未发送。", endpoint, bytes);
}

bool SentWrites::Loss::failed() const
{
    return error != 0 && error != ECANCELED;
}

SentWrites::SentWrites(KX790_HANDLE device, std::uint8_t number, PassOn passOn)
    : handle_(device),
      device_(device == usb::kInvalidHandle ? nullptr : usb::UsbStack::instance().find(device)),
      number_(number),
      passOn_(std::move(passOn))
{}

SentWrites::~SentWrites() = default;

bool SentWrites::write(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t& count,
                       std::uint64_t abortCount)
{
    // A ticket that ended and was read is handed in again: a queued write uses its storage.
    std::shared_ptr<usb::QueuedWrite> ticket;
    if (!spareTickets_.empty()) {
        ticket = std::move(spareTickets_.back());
        spareTickets_.pop_back();
    }
    const std::uint32_t asked = count;
    if (!KX790WriteEndPQueued(handle_, number_, data, &count, abortCount, &ticket)) {
        if (ticket)
            spareTickets_.push_back(std::move(ticket));
        return false;
    }
    count = std::min(count, asked);
    if (count > 0)
        record(data, shared, offset, count, std::move(ticket));
    handOnEnded();
    return true;
}

void SentWrites::record(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count,
                        std::shared_ptr<usb::QueuedWrite> ticket)
{
    if (!ticket) {
        // Went before the write returned. A direct write waits for what was queued before it, so
        // those have ended too and are handed on first.
        handOnEnded();
        if (waiting_.empty()) {
            sent_ += count;
            passOn_(data, shared, offset, count);
            return;
        }
    }
    Waiting w;
    w.ticket = std::move(ticket);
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
}

void SentWrites::lose(std::uint64_t bytes, int error)
{
    if (bytes == 0)
        return;
    loss_.bytes += bytes;
    // The first real failure tells why; a cancellation only until one comes.
    if (loss_.error == 0 || (loss_.error == ECANCELED && error != ECANCELED))
        loss_.error = error;
}

void SentWrites::handOnEnded()
{
    while (!waiting_.empty() && waiting_.front().ended()) {
        Waiting& w = waiting_.front();
        const auto went = static_cast<std::uint32_t>(w.went());
        if (went > 0) {
            passOn_(w.data(), w.shared ? &w.shared : nullptr, w.offset, went);
            sent_ += went;
        }
        if (went < w.count) // only a queued write leaves bytes behind, and its result says why
            lose(w.count - went, usb::toErrno(w.ticket->result));
        if (!w.shared && spare_.size() < kMaxSpare)
            spare_.push_back(std::move(w.copy));
        if (w.ticket && spareTickets_.size() < kMaxSpare)
            spareTickets_.push_back(std::move(w.ticket));
        waiting_.pop_front();
    }
}

SentWrites::Loss SentWrites::takeLoss()
{
    handOnEnded();
    return std::exchange(loss_, Loss{});
}

SentWrites::Loss SentWrites::settle()
{
    handOnEnded();
    if (!waiting_.empty() && device_) {
        // Transfers end in order: once the last one has ended, every one has.
        const usb::QueuedWrite* last = nullptr;
        for (auto it = waiting_.rbegin(); it != waiting_.rend() && !last; ++it)
            last = it->ticket.get();
        if (last) {
            const auto* ep = device_->endpoint(static_cast<std::uint8_t>(number_ & 0x0F));
            const auto stall =
                (ep ? device_->timeoutFor(ep->type, false) : std::chrono::milliseconds(0)) + kStallMargin;
            device_->waitWritten(number_, *last, stall);
        }
        handOnEnded();
    }
    // What has not ended by now is not counted as sent.
    for (auto& w : waiting_) {
        lose(w.count, ETIMEDOUT);
        if (!w.shared && spare_.size() < kMaxSpare)
            spare_.push_back(std::move(w.copy));
    }
    waiting_.clear();
    return std::exchange(loss_, Loss{});
}

} // namespace valkyn
