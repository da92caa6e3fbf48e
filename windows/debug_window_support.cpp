/*
 * Implements helpers shared by the debug windows: it sets the four configured driver time-outs,
 * builds a transfer configuration from an endpoint record, reports refused or failed capture
 * saves, and checks a chosen save target. SpeedMeter keeps the time and count of its last sample.
 * Its now() reads a clock kept in a function-local static, which tests can replace to drive
 * sampling.
 */
#include "windows/debug_window_support.h"

#include "display/capture_copy.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/ui/message_boxes.h"
#include "platform/usb/kx790.h"
#include "settings/setting_info.h"

namespace valkyn {

void setDriverTimeouts()
{
    const BaseSettingInfo& b = AppSettings.BaseSetting;
    // A refused call is only logged; the window goes on with the driver's previous time-outs.
    if (!KX790SetTimeoutEx(DevInfoModel::instance().getHandle(), b.iWriteTimeout, b.iReadTimeout, b.iAuxTimeout,
                           b.iInterUpTimeout))
        logToOutput("启用读写超时失败!");
}

EpCfgInfoEx configForEndpoint(const EndpointInfo& endpoint)
{
    EpCfgInfoEx config;
    config.number = endpoint.number;
    config.transferType = endpoint.type;
    config.direction = endpoint.direction;
    config.maxPacketSize = 0;
    config.length = endpoint.maxPacket;
    config.continuous = false;
    // A single transfer, not continuous, with 500 ms as the interval.
    config.intervalMs = 500;
    return config;
}

void reportCaptureSave(QWidget* parent, const QString& name, const CaptureCopyResult& result)
{
    if (result.refused) {
        const QString target = QString::fromStdString(result.refused->target);
        QString text;
        // Unsuitable and BeingWritten show their own refusal box. Only ReadsFrom builds text here,
        // shown below with the target filled in.
        switch (result.refused->reason) {
        case CaptureCopyRefusal::Reason::Unsuitable:
            showSaveRefusal(parent, result.refused->target, result.refused->kind);
            break;
        case CaptureCopyRefusal::Reason::ReadsFrom:
            text = bIsChinese ? QStringLiteral("%1 是要保存的数据所在的文件，不能作为保存目标。\n请另选文件名。")
                              : QStringLiteral("%1 holds the data being saved and cannot be the target of the save.\n"
                                               "Please choose another name.");
            break;
        case CaptureCopyRefusal::Reason::BeingWritten:
            showSaveRefusal(parent, result.refused->target, result.refused->kind);
            break;
        }
        // Empty for the other two reasons, so they never get a second box.
        if (!text.isEmpty())
            ui::messageBox(parent, text.arg(target), QStringLiteral("Valkyn"), ui::MsgIcon::Warning);
    }
    // Failures are logged whether or not a refusal was shown.
    for (const CaptureCopyFailure& failure : result.failed)
        logToOutput("{}: 保存文件失败 {}: {}", name.toStdU16String(), failure.target, failure.reason);
}

bool refuseUnsuitableSaveTarget(QWidget* parent, const QString& path)
{
    const std::string name = path.toStdString();
    const SaveRefusal refusal = checkSaveTarget(name);
    // None means the path may be written, and the caller goes on with the save.
    if (refusal == SaveRefusal::None)
        return false;
    showSaveRefusal(parent, name, refusal);
    return true;
}

void logSendBusy()
{
    logToOutputText(std::u16string_view(u"当前已有发送任务正在执行，请在当前任务结束后重试.\n"));
}

namespace {
std::function<SpeedMeter::Clock::time_point()>& speedClock()
{
    static std::function<SpeedMeter::Clock::time_point()> clock;
    return clock;
}
} // namespace

SpeedMeter::Clock::time_point SpeedMeter::now()
{
    const auto& clock = speedClock();
    return clock ? clock() : Clock::now();
}

void SpeedMeter::setClock(std::function<Clock::time_point()> clock)
{
    speedClock() = std::move(clock);
}

std::optional<SpeedMeter::Texts> SpeedMeter::sample(std::uint64_t count, Clock::time_point now)
{
    // Whole microseconds: under 1 µs rounds to 0, and the method returns before the division
    // below.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    if (elapsed == 0)
        return std::nullopt;
    last_ = now;
    Texts texts;
    texts.total = QStringLiteral("%1 B").arg(static_cast<long long>(count));
    // Computed in double, so a count below lastCount gives a negative speed instead of wrapping.
    // For example, lastCount 1000, count 6000 and elapsed 500000 µs give 10000 B/s.
    const double speed =
        (static_cast<double>(count) - static_cast<double>(lastCount_)) / static_cast<double>(elapsed) * 1000000.0;
    texts.speed = QString::fromStdU16String(formatSpeed(speed));
    // Updated only when texts are returned, so a skipped sample's difference is carried into the
    // next one.
    lastCount_ = count;
    return texts;
}

} // namespace valkyn
