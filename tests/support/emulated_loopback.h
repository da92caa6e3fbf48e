#pragma once
// The emulated bus's default loopback device "1-1" (bulk 0x01/0x81 and interrupt 0x02/0x82, looped
// back pairwise), by the instance id under which the device model lists it.
#include <string>

namespace valkyn::test {

inline const std::u16string kLoopbackId = u"USB\\VID_F055&PID_7900\\1-1";

} // namespace valkyn::test
