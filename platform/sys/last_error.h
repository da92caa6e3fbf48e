#pragma once
// The per-thread "last error" of our own platform layers: a failing call records an errno-style code
// here before it returns, and the logging layer turns it into "Error message: ..." text.
#include <string>

namespace valkyn::sys {

void setLastError(int code) noexcept;
int lastError() noexcept;

// The system's text for an error code; empty when the system has none.
std::string errorText(int code);

} // namespace valkyn::sys
