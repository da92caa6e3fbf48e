#include "platform/usb/endpoint.h"

#include <utility>

namespace valkyn::usb {

Endpoint::Endpoint(UsbSession& session, const EndpointSpec& spec) : session_(session), spec_(spec)
{
    if (spec_.type == TransferType::Control)
        return;
    if (in())
        upload_ = std::make_unique<UploadStream>(session_, spec_.address, spec_.type, spec_.maxPacket);
    else
        download_ = std::make_unique<DownloadQueue>(session_, spec_.address, spec_.type);
}

Endpoint::~Endpoint() = default;

std::size_t Endpoint::callsInProgress() const
{
    std::lock_guard lock(gate_);
    return current_ + older_;
}

Endpoint::Call::Call(Endpoint& endpoint, std::uint64_t abortCount, bool closed)
    : endpoint_(endpoint), began_(abortCount)
{
    std::lock_guard lock(endpoint_.gate_);
    if (closed || endpoint_.aborts_.load(std::memory_order_acquire) != abortCount)
        return;
    ++endpoint_.current_;
    recorded_ = true;
}

Endpoint::Call::~Call()
{
    if (!recorded_)
        return;
    bool older = false;
    {
        std::lock_guard lock(endpoint_.gate_);
        // Raising the count turned every call in progress into an older one.
        older = endpoint_.aborts_.load(std::memory_order_relaxed) != began_;
        --(older ? endpoint_.older_ : endpoint_.current_);
    }
    if (older) // only an abort waits, and only for older calls
        endpoint_.ended_.notify_all();
}

void Endpoint::endCalls(const std::function<void()>& first)
{
    {
        std::lock_guard lock(gate_);
        older_ += std::exchange(current_, 0);
        session_.cancelCalls(spec_.address, aborts_);
    }
    if (first)
        first();
    // One cancellation has reached every call that began before; their ends are what is waited for.
    std::unique_lock lock(gate_);
    ended_.wait(lock, [&] { return older_ == 0; });
}

void Endpoint::dropCarriedUnlessReading()
{
    std::unique_lock lock(reading_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    carry_.bytes.clear();
    carry_.pos = 0;
    noteCarried();
}

} // namespace valkyn::usb
