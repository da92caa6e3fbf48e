#pragma once
// What the engines ask the device model: the handle of the device being debugged at this moment,
// and the endpoint record at an index.
#include <optional>

#include "engine/usb_endpoints.h"
#include "platform/usb/kx790.h"

namespace valkyn {

KX790_HANDLE currentDeviceHandle();
std::optional<EndpointInfo> endpointAtModelIndex(int index);

} // namespace valkyn
