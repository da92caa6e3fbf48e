// The driver library over the handle table. Every failure records an errno-style code as the
// thread's last error; a stale or invalid handle gives EBADF.
#include "platform/usb/kx790.h"

#include "platform/sys/last_error.h"
#include "platform/usb/usb_stack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using valkyn::usb::OpenDevice;
using valkyn::usb::SetupPacket;
using valkyn::usb::UsbError;
using valkyn::usb::UsbStack;

namespace {

// Looks up the handle in the device table, refusing the invalid handle 0 before any lookup. Any
// miss sets EBADF, so callers only return their own failure value. The returned shared_ptr keeps
// the device object alive for as long as the caller holds it.
std::shared_ptr<OpenDevice> deviceOf(KX790_HANDLE handle)
{
    auto d = handle == valkyn::usb::kInvalidHandle ? nullptr : UsbStack::instance().find(handle);
    if (!d)
        valkyn::sys::setLastError(EBADF);
    return d;
}

// Records the errno translation of the error as the thread's last error. It returns false, which
// becomes 0 in every int32 or uint32 result that passes it on.
bool fail(UsbError e)
{
    valkyn::sys::setLastError(valkyn::usb::toErrno(e));
    return false;
}

// memcpy reads four bytes that need not be aligned, in host byte order.
std::uint32_t readU32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

std::uint64_t KX790AbortCount(KX790_HANDLE device, std::uint8_t endpoint, std::int32_t in)
{
    auto d = deviceOf(device);
    if (!d)
        return 0;
    // Builds the endpoint address from the low four bits of the number, plus bit 7 for IN. For
    // example, endpoint 0x12 with in = 1 gives 0x02 | 0x80 = 0x82.
    return d->abortCount(static_cast<std::uint8_t>((endpoint & 0x0F) | (in ? 0x80 : 0)));
}

namespace {
// A read or write, with the abort count or without. The length is what moved, 0 on any failure
// that moved nothing (a bad handle included), so that a caller never takes its own request for
// bytes.
template <typename Call>
std::int32_t moveBytes(KX790_HANDLE device, std::uint32_t* length, Call call)
{
    // A bad handle still zeroes the length, so a caller that ignores the result never reads its
    // own request back as bytes moved.
    auto d = deviceOf(device);
    if (!d) {
        if (length)
            *length = 0;
        return 0;
    }
    // Without a length there is neither a request size nor a place for the answer.
    if (!length)
        return fail(UsbError::InvalidParam);
    std::size_t moved = 0;
    // The call gets the requested count and reports the bytes that moved. Length is overwritten
    // before the error is checked, so a transfer that moved part of its bytes and then failed
    // returns 0 with the partial count.
    const UsbError e = call(*d, *length, moved);
    *length = static_cast<std::uint32_t>(moved);
    if (e != UsbError::Success)
        return fail(e);
    return 1;
}
} // namespace

std::int32_t KX790ReadEndP(KX790_HANDLE device, std::uint8_t endpoint, void* buffer, std::uint32_t* length)
{
    return moveBytes(device, length, [&](OpenDevice& d, std::uint32_t n, std::size_t& got) {
        return d.read(endpoint, static_cast<std::uint8_t*>(buffer), n, got);
    });
}

std::int32_t KX790WriteEndP(KX790_HANDLE device, std::uint8_t endpoint, const void* buffer, std::uint32_t* length)
{
    return moveBytes(device, length, [&](OpenDevice& d, std::uint32_t n, std::size_t& put) {
        return d.write(endpoint, static_cast<const std::uint8_t*>(buffer), n, put);
    });
}

std::int32_t KX790ReadEndPSince(KX790_HANDLE device, std::uint8_t endpoint, void* buffer, std::uint32_t* length,
                                std::uint64_t abortCount)
{
    return moveBytes(device, length, [&](OpenDevice& d, std::uint32_t n, std::size_t& got) {
        return d.read(endpoint, static_cast<std::uint8_t*>(buffer), n, got, abortCount);
    });
}

std::int32_t KX790WriteEndPSince(KX790_HANDLE device, std::uint8_t endpoint, const void* buffer, std::uint32_t* length,
                                 std::uint64_t abortCount)
{
    return moveBytes(device, length, [&](OpenDevice& d, std::uint32_t n, std::size_t& put) {
        return d.write(endpoint, static_cast<const std::uint8_t*>(buffer), n, put, abortCount);
    });
}

std::int32_t KX790WriteEndPQueued(KX790_HANDLE device, std::uint8_t endpoint, const void* buffer,
                                  std::uint32_t* length, std::uint64_t abortCount,
                                  std::shared_ptr<valkyn::usb::QueuedWrite>* queued,
                                  const valkyn::usb::QueuedWrite* after)
{
    return moveBytes(device, length, [&](OpenDevice& d, std::uint32_t n, std::size_t& put) {
        // The ticket and the previous write are passed through unchanged. What becomes of the
        // bytes is reported through `queued`, not through this result.
        return d.write(endpoint, static_cast<const std::uint8_t*>(buffer), n, put, abortCount, queued, after);
    });
}

namespace {
// Runs an endpoint command on the handle's device: 1, or 0 for a bad handle.
template <typename Command>
std::int32_t onEndpoint(KX790_HANDLE device, Command command)
{
    // The command's own outcome is not looked at, so any valid handle gives 1.
    auto d = deviceOf(device);
    if (!d)
        return 0;
    command(*d);
    return 1;
}
} // namespace

std::int32_t KX790AbortEndPRead(KX790_HANDLE device, std::uint8_t endpoint)
{
    return onEndpoint(device, [&](OpenDevice& d) { d.abortRead(endpoint); });
}

std::int32_t KX790AbortEndPWrite(KX790_HANDLE device, std::uint8_t endpoint)
{
    return onEndpoint(device, [&](OpenDevice& d) { d.abortWrite(endpoint); });
}

std::int32_t KX790SetTimeoutEx(KX790_HANDLE device, std::uint32_t writeMs, std::uint32_t readMs, std::uint32_t auxMs,
                               std::uint32_t interruptMs)
{
    auto d = deviceOf(device);
    if (!d)
        return 0;
    // The four time-outs go to the device unchecked; this layer gives no value a special meaning.
    d->setTimeouts(writeMs, readMs, auxMs, interruptMs);
    return 1;
}

std::uint32_t KX790DriverCommand(KX790_HANDLE device, void* block)
{
    auto d = deviceOf(device);
    if (!d)
        return 0;
    // A null block has no header to read, so the call fails with InvalidParam.
    if (!block)
        return fail(UsbError::InvalidParam);
    auto* b = static_cast<std::uint8_t*>(block);
    valkyn::usb::DriverCommandHeader header;
    // The header is copied out with memcpy, so the caller's block need not be aligned for 32-bit
    // fields.
    std::memcpy(&header, b, sizeof header);
    std::uint8_t* data = b + sizeof header;
    switch (header.function) {
    case valkyn::usb::kCmdControlTransfer: {
        // Every control request needs its 8 setup bytes.
        if (header.length < 8)
            return fail(UsbError::InvalidParam);
        const SetupPacket setup = SetupPacket::fromBytes(data);
        // An OUT request must carry wLength bytes after the setup packet; for example, wLength 16
        // needs a length of at least 24. The subtraction cannot wrap, since length is at least 8
        // here.
        if (!setup.isIn() && header.length - 8 < setup.wLength)
            return fail(UsbError::InvalidParam);
        // Copies only when there are bytes: an empty data phase has no storage (a null data()),
        // and a null pointer is not a valid memcpy argument even for 0 bytes.
        std::vector<std::uint8_t> phase(setup.wLength);
        if (!setup.isIn() && !phase.empty())
            std::memcpy(phase.data(), data + 8, phase.size());
        std::size_t n = 0;
        // For an IN request, control fills `phase`, and n reports how many bytes took part.
        const UsbError e = d->control(setup, phase, n);
        if (e != UsbError::Success)
            return fail(e);
        // The data phase stands at offset 8 of the block, over the setup bytes: what came in, or
        // for an OUT request what went out.
        n = std::min(n, phase.size());
        if (n > 0)
            std::memcpy(data, phase.data(), n);
        // The result counts the setup bytes plus the data phase; an IN request that returned 18
        // bytes gives 26.
        return static_cast<std::uint32_t>(8 + n);
    }
    case valkyn::usb::kCmdResetEndpoint: {
        if (header.length < 4)
            return fail(UsbError::InvalidParam);
        const std::uint32_t v = readU32(data);
        // The value is 2 * number + 14, plus 1 for OUT, so 14 through 45 covers endpoint numbers 0
        // to 15 in both directions.
        if (v < 14 || v > 14 + 2 * 15 + 1)
            return fail(UsbError::InvalidParam);
        // Traced: v = 17 gives 3, so number 1 with the odd bit set, which is OUT endpoint 0x01; v
        // = 16 gives IN endpoint 0x81.
        const std::uint8_t number = static_cast<std::uint8_t>((v - 14) / 2);
        const bool out = ((v - 14) & 1) != 0;
        const UsbError e = d->resetEndpoint(static_cast<std::uint8_t>(out ? number : (0x80 | number)));
        if (e != UsbError::Success)
            return fail(e);
        // Returns the four bytes of data that the command used.
        return 4;
    }
    case valkyn::usb::kCmdReadWriteSync:
        if (header.length < 1)
            return fail(UsbError::InvalidParam);
        // Any nonzero byte turns the setting on.
        d->setReadWriteSync(data[0] != 0);
        return 1;
    // Any other function code fails with NotSupported.
    default: return fail(UsbError::NotSupported);
    }
}

void KX790SetBufDownload(KX790_HANDLE device, std::int32_t on)
{
    // These setters return nothing, so a bad handle shows only as EBADF in the last error.
    if (auto d = deviceOf(device))
        d->setBufferedDownload(on != 0);
}

std::int32_t KX790QueryBufDownload(KX790_HANDLE device)
{
    auto d = deviceOf(device);
    // A bad handle and buffering switched off both give 0; only the last error tells them apart.
    return d && d->bufferedDownload() ? 1 : 0;
}

void KX790SetBufUploadEx(KX790_HANDLE device, std::int32_t on, std::uint8_t endpoint, std::uint32_t bufferSize)
{
    if (auto d = deviceOf(device))
        d->setBufferedUpload(endpoint, on != 0, bufferSize);
}

void KX790QueryBufUploadEx(KX790_HANDLE device, std::uint8_t endpoint, std::uint32_t* count1, std::uint32_t* count2)
{
    auto d = deviceOf(device);
    // Each output pointer is optional, and both counts are 0 for a bad handle.
    if (count1)
        *count1 = d ? static_cast<std::uint32_t>(d->carried(endpoint)) : 0u;
    if (count2)
        *count2 = d ? static_cast<std::uint32_t>(d->uploadsInFlight(endpoint)) : 0u;
}

std::int32_t KX790DrainBufUpload(KX790_HANDLE device, std::uint8_t endpoint)
{
    // Returns 1 for any valid handle once the drain has run, whatever it found in flight.
    return onEndpoint(device, [&](OpenDevice& d) { d.drainUpload(endpoint); });
}

std::int32_t KX790QueryBufUploadOn(KX790_HANDLE device, std::uint8_t endpoint)
{
    auto d = deviceOf(device);
    return d && d->bufferedUpload(endpoint) ? 1 : 0;
}

std::int32_t KX790ResetDevice(KX790_HANDLE device)
{
    auto d = deviceOf(device);
    if (!d)
        return 0;
    // A failed reset is translated into the last error like every other failure.
    const UsbError e = d->resetDevice();
    if (e != UsbError::Success)
        return fail(e);
    return 1;
}

void KX790SetExclusive(KX790_HANDLE device, std::int32_t on)
{
    if (auto d = deviceOf(device))
        d->setExclusive(on != 0);
}
