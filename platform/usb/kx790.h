#pragma once
// The driver library: every data movement of the program goes through these calls. Each takes the
// handle that the device model opened on the device's interface; calls block on the calling thread,
// and a read loop and a write loop may call at the same time from two threads on one handle.
// Results are nonzero on success unless said otherwise; on failure the thread's last error
// (platform/sys/last_error.h) tells why.
//
// "Endpoint number" is the low four bits of the endpoint address; reads address the IN endpoint of
// that number, writes the OUT endpoint.
#include <cstdint>
#include <memory>

namespace valkyn::usb {
struct QueuedWrite; // platform/usb/buffered_transfers.h
// Handles are keys into a reference-counted table and are never reused; 0 is never a valid handle.
using Handle = std::uint64_t;
inline constexpr Handle kInvalidHandle = 0;

// Layout of the command block of KX790DriverCommand: 32-bit function, 32-bit data length, data.
struct DriverCommandHeader {
    std::uint32_t function;
    std::uint32_t length;
};
inline constexpr std::uint32_t kCmdControlTransfer = 4; // data: 8 setup bytes + OUT data
inline constexpr std::uint32_t kCmdResetEndpoint = 13;  // data: uint32 2*ep+14 (+1 for OUT)
inline constexpr std::uint32_t kCmdReadWriteSync = 18;  // data: one byte
} // namespace valkyn::usb

using KX790_HANDLE = valkyn::usb::Handle;

// in: bytes wanted; out: bytes read (0 allowed; 0 on every failure that moved no byte).
std::int32_t KX790ReadEndP(KX790_HANDLE device, std::uint8_t endpoint, void* buffer, std::uint32_t* length);
// in: bytes to write; out: bytes written (0 allowed; 0 on every failure that moved no byte).
std::int32_t KX790WriteEndP(KX790_HANDLE device, std::uint8_t endpoint, const void* buffer, std::uint32_t* length);
// A stop that lands just before a call begins: the caller takes the endpoint's abort count
// before it looks at its own stop flag, and passes it to the call; any abort (or switch-off,
// reset, close) of the endpoint after the count was taken ends the call at once (ECANCELED), also
// one that had not begun when the abort came. in: nonzero for the IN endpoint. 0 for a bad handle.
std::uint64_t KX790AbortCount(KX790_HANDLE device, std::uint8_t endpoint, std::int32_t in);
std::int32_t KX790ReadEndPSince(KX790_HANDLE device, std::uint8_t endpoint, void* buffer, std::uint32_t* length,
                                std::uint64_t abortCount);
std::int32_t KX790WriteEndPSince(KX790_HANDLE device, std::uint8_t endpoint, const void* buffer, std::uint32_t* length,
                                 std::uint64_t abortCount);
// As KX790WriteEndPSince; on success `queued` says what became of the bytes: null when they went
// (a direct write), else the ticket of the queued transfer (buffered download), which tells once
// it has ended how many of them went. Null `queued`: as KX790WriteEndPSince. A ticket `queued`
// holds on entry is one the caller is done with (ended, read): a queued write uses it again.
// A write with a ticket is judged by it alone: it is never given another write's failure.
// `after`: the caller's previous queued write (null: none); once it was cut short, nothing is
// written (ECANCELED), so that what did not go can be written again before what follows it.
std::int32_t KX790WriteEndPQueued(KX790_HANDLE device, std::uint8_t endpoint, const void* buffer,
                                  std::uint32_t* length, std::uint64_t abortCount,
                                  std::shared_ptr<valkyn::usb::QueuedWrite>* queued,
                                  const valkyn::usb::QueuedWrite* after = nullptr);
// End every read (write) of the endpoint that has begun, at once, and return when they have ended.
std::int32_t KX790AbortEndPRead(KX790_HANDLE device, std::uint8_t endpoint);
std::int32_t KX790AbortEndPWrite(KX790_HANDLE device, std::uint8_t endpoint);
std::int32_t KX790SetTimeoutEx(KX790_HANDLE device, std::uint32_t writeMs, std::uint32_t readMs, std::uint32_t auxMs,
                               std::uint32_t interruptMs);
// block points at DriverCommandHeader followed by its data; the block must be large enough for the
// answer (control transfer: 16 + wLength bytes). Returns the byte count, 0 on failure.
std::uint32_t KX790DriverCommand(KX790_HANDLE device, void* block);
// Buffered download on every OUT endpoint of the handle: writes are queued and return at once
// (see OpenDevice::setBufferedDownload).
void KX790SetBufDownload(KX790_HANDLE device, std::int32_t on);
// 1 while buffered download is on for the handle's device, else 0 (also for a bad handle).
std::int32_t KX790QueryBufDownload(KX790_HANDLE device);
// Buffered upload on the IN endpoint of this number with transfers of bufferSize bytes in flight.
void KX790SetBufUploadEx(KX790_HANDLE device, std::int32_t on, std::uint8_t endpoint, std::uint32_t bufferSize);
// count1: bytes kept for the next reads; count2: transfers in flight.
void KX790QueryBufUploadEx(KX790_HANDLE device, std::uint8_t endpoint, std::uint32_t* count1, std::uint32_t* count2);
// The end of a reader's run: the buffered transfers in flight on the IN endpoint are cancelled and
// have ended when this returns; what they brought is kept (count1 of the query above), and reads
// that take it return at once and ask the device for nothing more, until a read finds nothing
// kept. 0 for a bad handle.
std::int32_t KX790DrainBufUpload(KX790_HANDLE device, std::uint8_t endpoint);
// 1 while buffered upload is on for the IN endpoint of this number, else 0 (also for a bad handle).
std::int32_t KX790QueryBufUploadOn(KX790_HANDLE device, std::uint8_t endpoint);
std::int32_t KX790ResetDevice(KX790_HANDLE device);
void KX790SetExclusive(KX790_HANDLE device, std::int32_t on);
