#pragma once
// Why a call of the online client gave nothing usable, in a form the dialogs can put into words
// of either language. `detail` is the technical part as the system or libcurl gives it (an error
// text, a file name, the installer's reason), empty when the kind says it all.
#include <cstdint>
#include <string>

namespace valkyn {

enum class ServiceFaultKind : std::uint8_t {
    None,
    NoAddress,           // no service address is set: nothing was sent; detail: the variable that sets it
    NoAnswer,            // the transfer failed or timed out; detail: how
    Status,              // answered with another status than 200 (in `status`)
    BadAnswer,           // a 200 answer that cannot be read
    Attachment,          // a feedback attachment cannot be read; detail: its path
    NoOffer,             // a download or installation without an offer on this client
    PackageName,         // the offered file name is not a plain file name
    PackageSize,         // the package's size differs from the announced one
    PackageHash,         // the package's SHA-256 differs from the announced one
    PackageWrite,        // the package cannot be written to disk; detail: the system's reason
    PackageRefused,      // the package or the program folder was refused; detail: why
    InstallerNotStarted, // the installer process cannot be started
};

struct ServiceFault {
    ServiceFaultKind kind = ServiceFaultKind::None;
    std::int32_t status = 0;   // for Status
    std::int64_t expected = 0; // for PackageSize: the announced size
    std::int64_t received = 0; // for PackageSize: the size that arrived
    std::string detail;

    ServiceFault() = default;
    explicit ServiceFault(ServiceFaultKind k, std::string text = {}) : kind(k), detail(std::move(text)) {}

    bool failed() const noexcept { return kind != ServiceFaultKind::None; }
};

} // namespace valkyn
