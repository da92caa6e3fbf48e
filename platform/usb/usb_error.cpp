/*
 * Ties UsbError to std::error_code through one shared category, and translates between UsbError
 * and errno codes both ways, plus to English names and a bilingual errno text. The two mappings
 * are not exact inverses: EPERM and ESHUTDOWN fold into Access and NoDevice, and both Io and Other
 * become EIO, which maps back to Io.
 */
#include "platform/usb/usb_error.h"

#include "platform/sys/last_error.h"

#include <cerrno>

namespace valkyn::usb {

namespace {
class UsbErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "usb"; }
    // An int outside the enum gets "unknown error" from usbErrorName's fallback.
    std::string message(int ev) const override { return usbErrorName(static_cast<UsbError>(ev)); }
};
} // namespace

const std::error_category& usbErrorCategory() noexcept
{
    // A function-local static gives one category object, initialised once even under concurrent
    // first calls, so error_code comparisons by category hold.
    static const UsbErrorCategory category;
    return category;
}

std::error_code make_error_code(UsbError e) noexcept
{
    return {static_cast<int>(e), usbErrorCategory()};
}

int toErrno(UsbError e) noexcept
{
    switch (e) {
    case UsbError::Success: return 0;
    case UsbError::InvalidParam: return EINVAL;
    case UsbError::Access: return EACCES;
    case UsbError::NoDevice: return ENODEV;
    case UsbError::NotFound: return ENOENT;
    case UsbError::Busy: return EBUSY;
    case UsbError::Timeout: return ETIMEDOUT;
    case UsbError::Overflow: return EOVERFLOW;
    case UsbError::Pipe: return EPIPE;
    case UsbError::Cancelled: return ECANCELED;
    case UsbError::NoMem: return ENOMEM;
    case UsbError::NotSupported: return ENOTSUP;
    case UsbError::StaleHandle: return EBADF;
    case UsbError::Io:
    case UsbError::Other: return EIO;
    }
    // Reached only for a value outside the enumerators, which then reads as EIO.
    return EIO;
}

UsbError fromErrno(int code) noexcept
{
    switch (code) {
    case 0: return UsbError::Success;
    case EINVAL: return UsbError::InvalidParam;
    case EACCES:
    case EPERM: return UsbError::Access;
    case ENODEV:
    case ESHUTDOWN: return UsbError::NoDevice;
    case ENOENT: return UsbError::NotFound;
    case EBUSY: return UsbError::Busy;
    case ETIMEDOUT: return UsbError::Timeout;
    case EOVERFLOW: return UsbError::Overflow;
    case EPIPE: return UsbError::Pipe;
    case ECANCELED: return UsbError::Cancelled;
    case ENOMEM: return UsbError::NoMem;
    case ENOTSUP: return UsbError::NotSupported;
    case EBADF: return UsbError::StaleHandle;
    // Any errno not listed above, such as EAGAIN, becomes Io.
    default: return UsbError::Io;
    }
}

const char* usbErrorName(UsbError e) noexcept
{
    switch (e) {
    case UsbError::Success: return "success";
    case UsbError::Io: return "input/output error";
    case UsbError::InvalidParam: return "invalid parameter";
    case UsbError::Access: return "access denied";
    case UsbError::NoDevice: return "no such device (it may have been disconnected)";
    case UsbError::NotFound: return "entity not found";
    case UsbError::Busy: return "resource busy";
    case UsbError::Timeout: return "operation timed out";
    case UsbError::Overflow: return "overflow";
    case UsbError::Pipe: return "pipe error (endpoint stalled)";
    case UsbError::Cancelled: return "transfer cancelled";
    case UsbError::NoMem: return "insufficient memory";
    case UsbError::NotSupported: return "operation not supported";
    case UsbError::StaleHandle: return "invalid or stale handle";
    case UsbError::Other: return "other error";
    }
    return "unknown error";
}

std::string usbErrorText(int code, bool chinese)
{
    // Only EPIPE is intercepted, and the chinese flag matters only here; every other code goes to
    // sys::errorText, which is not given the flag.
    if (code == EPIPE)
        return chinese ? "端点已停止 (STALL)" : "endpoint halted (STALL)";
    return sys::errorText(code);
}

} // namespace valkyn::usb
