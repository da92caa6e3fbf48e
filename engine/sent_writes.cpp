#include "engine/sent_writes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "engine/call_end.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"
#include "platform/usb/usb_stack.h"

namespace valkyn {

namespace {
// Beyond the longest time-out of the writes waited for: how long a queue that does not move is
// still waited for before what has not ended is counted as lost.
constexpr auto kStallMargin = std::chrono::seconds(1);
// Buffers kept for copies (a queue of small writes holds more; those are made afresh).
constexpr std::size_t kMaxSpare = 64;
// A write again of what was cut short that the device took nothing of: the same bytes again.
constexpr auto kNothingTakenPause = std::chrono::milliseconds(5);
} // namespace

// A write the driver took whose bytes are not handed on yet: queued (with its ticket), or a
// direct one behind queued ones, which went already. In resend_: bytes to write again.
struct SentWrites::Waiting {
    Ticket ticket; // null: went (or, in resend_, not written yet)
    Shared shared;
    std::vector<std::uint8_t> copy;
    std::size_t offset = 0; // into shared
    std::uint32_t count = 0;
    const std::uint8_t* data() const { return shared ? shared->data() + offset : copy.data(); }
    bool ended() const { return !ticket || ticket->ended.load(std::memory_order_acquire); }
    std::size_t went() const { return ticket ? std::min<std::size_t>(ticket->went, count) : count; }
    bool cancelled() const { return ticket && ticket->result == usb::UsbError::Cancelled; }
    // Drops the first n bytes (they went).
    void skip(std::uint32_t n)
    {
        if (shared)
            offset += n;
        else
            copy.erase(copy.begin(), copy.begin() + n);
        count -= n;
    }
};

std::u16string notSentText(std::uint8_t endpoint, std::uint64_t bytes)
{
    return formatString("EP:{} OUT端点发送失败，{} B 数据未发送。", endpoint, bytes);
}

bool SentWrites::Loss::failed() const
{
    return error != 0 && error != ECANCELED;
}

SentWrites::SentWrites(KX790_HANDLE device, std::uint8_t number, PassOn passOn, Stopped stopped)
    : handle_(device),
      device_(device == usb::kInvalidHandle ? nullptr : usb::UsbStack::instance().find(device)),
      number_(number),
      passOn_(std::move(passOn)),
      stopped_(std::move(stopped))
{}

SentWrites::~SentWrites() = default;

const usb::QueuedWrite* SentWrites::lastQueued() const
{
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
        if (it->ticket)
            return it->ticket.get();
    return nullptr;
}

bool SentWrites::call(const std::uint8_t* data, std::uint32_t& count, std::uint64_t abortCount, Ticket& ticket)
{
    // A ticket that ended and was read is handed in again: a queued write uses its storage.
    if (!spareTickets_.empty()) {
        ticket = std::move(spareTickets_.back());
        spareTickets_.pop_back();
    }
    const std::uint32_t asked = count;
    if (KX790WriteEndPQueued(handle_, number_, data, &count, abortCount, &ticket, lastQueued())) {
        count = std::min(count, asked);
        return true;
    }
    if (ticket)
        spareTickets_.push_back(std::move(ticket));
    return false;
}

bool SentWrites::write(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t& count,
                       std::uint64_t abortCount)
{
    const std::uint32_t asked = count;
    for (;;) {
        count = 0;
        if (!resend())
            return false;
        if (failed_) {
            sys::setLastError(loss_.error);
            return false;
        }
        count = asked;
        Ticket ticket;
        if (call(data, count, abortCount, ticket)) {
            if (count > 0)
                record(data, shared, offset, count, std::move(ticket));
            handOnEnded();
            return true;
        }
        count = 0;
        const int error = sys::lastError();
        if (error == ECANCELED) {
            // Refused behind a write of the account that a cancellation cut short: that goes
            // again first. Any other cancellation is the caller's to judge (its stop, or not).
            handOnEnded();
            if (collect())
                continue;
            sys::setLastError(error);
            return false;
        }
        return fail(error);
    }
}

void SentWrites::record(const std::uint8_t* data, const Shared* shared, std::size_t offset, std::uint32_t count,
                        Ticket ticket)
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

void SentWrites::noteError(int error)
{
    // The first real failure tells why; a cancellation only until one comes.
    if (error != 0 && (loss_.error == 0 || (loss_.error == ECANCELED && error != ECANCELED)))
        loss_.error = error;
}

void SentWrites::lose(std::uint64_t bytes, int error)
{
    if (bytes == 0)
        return;
    loss_.bytes += bytes;
    noteError(error);
}

void SentWrites::recycleTicket(Waiting& w)
{
    if (w.ticket && w.ended() && spareTickets_.size() < kMaxSpare)
        spareTickets_.push_back(std::move(w.ticket));
    w.ticket.reset();
}

void SentWrites::recycle(Waiting& w)
{
    if (!w.shared && spare_.size() < kMaxSpare)
        spare_.push_back(std::move(w.copy));
    recycleTicket(w);
}

void SentWrites::handOnEnded()
{
    while (!waiting_.empty() && waiting_.front().ended()) {
        Waiting& w = waiting_.front();
        const auto went = static_cast<std::uint32_t>(w.went());
        // Cut short by a cancellation the run did not ask for: it goes again (collect).
        if (went < w.count && w.cancelled() && !failed_ && !stopped_())
            return;
        handOn(w, went);
        const bool failure = went < w.count && !w.cancelled() && !failed_;
        if (went < w.count) // only a queued write leaves bytes behind, and its result says why
            lose(w.count - went, usb::toErrno(w.ticket->result));
        recycle(w);
        waiting_.pop_front();
        if (failure) {
            failed_ = true;
            loseRest();
            return;
        }
    }
}

void SentWrites::loseRest()
{
    // The queue cancelled what followed the hole; those ends come at once.
    waitAllEnded();
    dropAll();
}

bool SentWrites::fail(int error)
{
    failed_ = true;
    noteError(error);
    loseRest();
    sys::setLastError(error);
    return false;
}

void SentWrites::handOn(const Waiting& w, std::uint32_t went)
{
    if (went == 0)
        return;
    passOn_(w.data(), w.shared ? &w.shared : nullptr, w.offset, went);
    sent_ += went;
}

void SentWrites::dropAll()
{
    for (auto& w : waiting_) {
        const auto went = static_cast<std::uint32_t>(w.ended() ? w.went() : 0);
        handOn(w, went);
        if (went < w.count) // only a queued write leaves bytes behind
            lose(w.count - went, w.ended() ? usb::toErrno(w.ticket->result) : ETIMEDOUT);
        recycle(w);
    }
    waiting_.clear();
    for (auto& w : resend_) {
        lose(w.count, ECANCELED);
        recycle(w);
    }
    resend_.clear();
}

bool SentWrites::collect()
{
    if (waiting_.empty() || failed_ || stopped_())
        return false;
    const Waiting& front = waiting_.front();
    if (!front.ended() || front.went() >= front.count || !front.cancelled())
        return false;
    // The cancellation took what was queued behind it as well: once all of it has ended, what
    // went is handed on and the rest goes again, in order, before what was to be written next.
    waitAllEnded();
    std::deque<Waiting> again;
    for (auto& w : waiting_) {
        if (!w.ended()) { // a completion that never came: the bytes cannot be told to have gone
            lose(w.count, ETIMEDOUT);
            recycle(w);
            continue;
        }
        const auto went = static_cast<std::uint32_t>(w.went());
        handOn(w, went);
        if (went < w.count) {
            recycleTicket(w);
            w.skip(went);
            again.push_back(std::move(w));
        } else {
            recycle(w);
        }
    }
    waiting_.clear();
    resend_.insert(resend_.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
    return true;
}

bool SentWrites::resend()
{
    for (;;) {
        handOnEnded();
        collect();
        if (failed_ || resend_.empty())
            return true;
        // Taken before the stop is looked at, as the run does for its own writes.
        const std::uint64_t aborts = KX790AbortCount(handle_, number_, 0);
        if (stopped_()) {
            sys::setLastError(ECANCELED);
            return false;
        }
        Waiting& w = resend_.front();
        std::uint32_t count = w.count;
        Ticket ticket;
        if (call(w.data(), count, aborts, ticket)) {
            if (count == 0) {
                std::this_thread::sleep_for(kNothingTakenPause);
                continue;
            }
            record(w.data(), w.shared ? &w.shared : nullptr, w.offset, count, std::move(ticket));
            w.skip(count);
            if (w.count == 0) {
                recycle(w);
                resend_.pop_front();
            }
            continue;
        }
        const int error = sys::lastError();
        if (error == ECANCELED) {
            // Another reset while writing again, or a refusal behind a write cut short anew:
            // collect takes that one first; a reset under way is waited out briefly.
            if (stopped_()) {
                sys::setLastError(ECANCELED);
                return false;
            }
            if (!collect())
                std::this_thread::sleep_for(std::chrono::milliseconds(kOutsideEndPauseMs));
            continue;
        }
        return fail(error);
    }
}

void SentWrites::waitAllEnded()
{
    if (!device_)
        return;
    // Transfers end in order: once the last one has ended, every one has. Each ends by its own
    // time-out, counted from when it became the head, so the queue moves at least that often.
    const usb::QueuedWrite* last = nullptr;
    std::chrono::milliseconds longest{0};
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
        if (it->ticket) {
            if (!last)
                last = it->ticket.get();
            longest = std::max(longest, it->ticket->timeout);
        }
    if (last)
        device_->waitWritten(number_, *last, longest + kStallMargin);
}

SentWrites::Loss SentWrites::takeLoss()
{
    handOnEnded();
    failed_ = false;
    return std::exchange(loss_, Loss{});
}

SentWrites::Loss SentWrites::settle()
{
    for (;;) {
        if (!failed_)
            resend(); // a failure or the stop ends it; either is looked at below
        waitAllEnded();
        handOnEnded();
        // A cancellation during the wait: what it cut short goes again, unless the run stopped.
        if (!collect())
            break;
    }
    // What has not ended by now is not counted as sent; what was to go again is not either.
    dropAll();
    failed_ = false;
    return std::exchange(loss_, Loss{});
}

} // namespace valkyn
