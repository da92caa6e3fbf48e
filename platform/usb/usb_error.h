#pragma once
// The one error vocabulary of the USB layer. Backends translate libusb and errno codes into it once,
// where the call is made; everything above speaks only UsbError. NoDevice is an ordinary result
// (the device went away), not an exceptional one.
#include <string>
#include <system_error>

namespace valkyn::usb {

enum class UsbError {
    Success = 0,
    Io,           // transfer or bus failure without a better name
    InvalidParam, // bad endpoint, length or argument
    Access,       // no permission on the device node
    NoDevice,     // the device is gone (unplugged) or the handle's device was replaced
    NotFound,     // no such device, interface, endpoint or node
    Busy,         // the device or interface is in use by another program (exclusive)
    Timeout,      // the time-out ran out (bytes that arrived are still reported)
    Overflow,     // the device sent more than asked for
    Pipe,         // endpoint stalled / control request not supported by the device
    Cancelled,    // aborted by KX790AbortEndP* or a close
    NoMem,
    NotSupported, // the backend does not offer this operation
    StaleHandle,  // the handle is not (or no longer) in the handle table
    Other,
};

const std::error_category& usbErrorCategory() noexcept;
std::error_code make_error_code(UsbError e) noexcept;

// The errno-style code that the per-thread last error (platform/sys/last_error.h) gets for an
// error: Timeout→ETIMEDOUT, NoDevice→ENODEV, Busy→EBUSY, Access→EACCES, Pipe→EPIPE,
// Cancelled→ECANCELED, StaleHandle→EBADF, InvalidParam→EINVAL, NotFound→ENOENT,
// Overflow→EOVERFLOW, NoMem→ENOMEM, NotSupported→ENOTSUP, Io/Other→EIO. Success→0.
int toErrno(UsbError e) noexcept;
// The reverse, for backends that meet an errno (unknown codes become Io).
UsbError fromErrno(int code) noexcept;

const char* usbErrorName(UsbError e) noexcept;

// The text told for an errno-style code that a USB call left as the last error (see toErrno), in
// Chinese or English: a halted endpoint (EPIPE, the device answered with a STALL handshake) is
// named as such, as the system's text for that code speaks of a broken pipe; any other code has
// the system's text, empty when the system has none.
std::string usbErrorText(int code, bool chinese);

} // namespace valkyn::usb

template <>
struct std::is_error_code_enum<valkyn::usb::UsbError> : std::true_type {};
