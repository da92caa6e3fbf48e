/*
 * One process-wide object through which the windows switch the driver's buffered download and
 * upload. Each switch calls the KX790 driver and then emits a signal, so panels can read the state
 * again through downloadOn and uploadOn on the device model's handle.
 */
#include "windows/driver_buffering.h"

#include "engine/dev_info_model.h"
#include "engine/log.h"

namespace valkyn {

DriverBuffering& DriverBuffering::instance()
{
    // A function-local static, built on its first use.
    static DriverBuffering notifier;
    return notifier;
}

void DriverBuffering::switchDownload(KX790_HANDLE device, bool on)
{
    KX790SetBufDownload(device, on ? 1 : 0);
    // The signal is emitted whatever the driver call did, so listeners read the real state again.
    emit downloadSwitched();
}

void DriverBuffering::switchUpload(KX790_HANDLE device, std::uint8_t endpoint, bool on, std::uint32_t size)
{
    KX790SetBufUploadEx(device, on ? 1 : 0, endpoint, size);
    emit uploadSwitched(endpoint);
}

bool DriverBuffering::downloadOn()
{
    // Any nonzero answer counts as on.
    return KX790QueryBufDownload(DevInfoModel::instance().getHandle()) != 0;
}

bool DriverBuffering::uploadOn(std::uint8_t endpoint)
{
    return KX790QueryBufUploadOn(DevInfoModel::instance().getHandle(), endpoint) != 0;
}

void DriverBuffering::logDownload(const QString& name, bool on)
{
    logToOutput(name.toStdU16String() + (on ? u": 开启驱动缓冲下传" : u": 取消驱动缓冲下传"));
}

void DriverBuffering::logUpload(const QString& name, bool on)
{
    logToOutput(name.toStdU16String() + (on ? u": 开启驱动缓冲上传" : u": 取消驱动缓冲上传"));
}

} // namespace valkyn
