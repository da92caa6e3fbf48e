#pragma once
// The computer's name as the operating system reports it.
#include <string>

namespace valkyn::sys {

// The host name from gethostname(); empty when the call fails.
std::string readComputerName();

} // namespace valkyn::sys
