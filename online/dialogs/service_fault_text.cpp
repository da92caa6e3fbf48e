/*
 * Turns a ServiceFault into a short reason in the current language and wraps it into a sentence
 * after a lead text such as "Feedback failed". Each fault kind has its own wording, and the
 * fault's detail string, status or sizes fill its placeholders.
 */
#include "online/dialogs/service_fault_text.h"

#include "online/dialogs/language_text.h"
#include "online/service_endpoints.h"

namespace valkyn {

namespace {

QString detailOf(const ServiceFault& fault)
{
    return QString::fromStdString(fault.detail);
}

// The text with "%1" replaced by the detail; without a detail, the text without its bracket.
QString withDetail(const char* chinese, const char* chineseBare, const char* english, const char* englishBare,
                   const ServiceFault& fault)
{
    // Example: a NoAnswer fault with an empty detail gives "the connection failed", with no empty
    // brackets.
    if (fault.detail.empty())
        return languageText(chineseBare, englishBare);
    return languageText(chinese, english).arg(detailOf(fault));
}

// Names the address that is missing, the public one or the local network's, and the variable that
// sets it: the other one may well be set.
QString noAddressReason(const ServiceFault& fault)
{
    // A detail naming one of the two address variables is shown in the reason; any other detail
    // gets the general wording.
    if (fault.detail == PublicBaseVariable)
        return languageText("未设置公网服务地址（%1）", "no public service address is set (%1)").arg(detailOf(fault));
    if (fault.detail == LanBaseVariable)
        return languageText("未设置局域网服务地址（%1）", "no local network service address is set (%1)")
            .arg(detailOf(fault));
    return languageText("未设置服务地址", "no service address is set");
}

} // namespace

QString serviceFaultReason(const ServiceFault& fault)
{
    switch (fault.kind) {
    // None, and any value outside the listed kinds, falls through to the "not known" reason below.
    case ServiceFaultKind::None: break;
    case ServiceFaultKind::NoAddress: return noAddressReason(fault);
    case ServiceFaultKind::NoAnswer:
        return withDetail("连接失败（%1）", "连接失败", "the connection failed (%1)", "the connection failed", fault);
    case ServiceFaultKind::Status:
        // The numeric status is inserted as is, for example "the service answered with status
        // 500".
        return languageText("服务应答状态 %1", "the service answered with status %1").arg(fault.status);
    case ServiceFaultKind::BadAnswer: return languageText("无法识别服务的应答", "the service's answer cannot be read");
    case ServiceFaultKind::Attachment:
        return languageText("无法读取附件 %1", "the attachment %1 cannot be read").arg(detailOf(fault));
    case ServiceFaultKind::NoOffer: return languageText("没有可下载的更新包", "no package is offered");
    case ServiceFaultKind::PackageName:
        return languageText("更新包的文件名无效（%1）", "the package's file name is not a plain file name (%1)")
            .arg(detailOf(fault));
    case ServiceFaultKind::PackageSize:
        // The first arg fills %1 with the announced size, the second fills %2 with the received
        // one: 100 and 40 give "(100 bytes announced, 40 received)".
        return languageText("更新包大小不符（应为 %1 字节，收到 %2 字节）",
                            "the package's size does not match (%1 bytes announced, %2 received)")
            .arg(fault.expected)
            .arg(fault.received);
    case ServiceFaultKind::PackageHash:
        return languageText("更新包的 SHA-256 校验值不符", "the package's SHA-256 does not match");
    case ServiceFaultKind::PackageWrite:
        return withDetail("无法保存更新包（%1）", "无法保存更新包", "the package cannot be saved (%1)",
                          "the package cannot be saved", fault);
    case ServiceFaultKind::PackageRefused:
        return withDetail("更新包被拒绝（%1）", "更新包被拒绝", "the package was refused (%1)",
                          "the package was refused", fault);
    case ServiceFaultKind::InstallerNotStarted:
        return languageText("无法启动安装程序", "the installer cannot be started");
    }
    return languageText("原因不明", "the reason is not known");
}

QString serviceFaultSentence(const char* chineseLead, const char* englishLead, const ServiceFault& fault)
{
    // Chinese uses the full-width colon and full stop; English gives, for a status of 500,
    // "Feedback failed: the service answered with status 500."
    return bIsChinese
               ? QString::fromUtf8(chineseLead) + QStringLiteral("：") + serviceFaultReason(fault) +
                     QStringLiteral("。")
               : QString::fromUtf8(englishLead) + QStringLiteral(": ") + serviceFaultReason(fault) + QLatin1Char('.');
}

} // namespace valkyn
