/*
 * Both queries forward to the device model's singleton, read at the moment of each call.
 */
#include "engine/engine_device.h"

#include "engine/dev_info_model.h"

namespace valkyn {

KX790_HANDLE currentDeviceHandle()
{
    return DevInfoModel::instance().getHandle();
}

std::optional<EndpointInfo> endpointAtModelIndex(int index)
{
    return DevInfoModel::instance().getEndpoint(index);
}

} // namespace valkyn
