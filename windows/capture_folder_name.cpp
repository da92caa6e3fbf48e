/*
 * Builds a folder name from a window title by dropping blanks and turning each file-name-forbidden
 * character into "_", then appending a time suffix.
 */
#include "windows/capture_folder_name.h"

#include "engine/text_utils.h"

namespace valkyn {

QString CaptureFolderName(const QString& title, const QString& timestampSuffix)
{
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    QString name;
    name.reserve(title.size() + timestampSuffix.size());
    for (const QChar c : title) {
        if (c == QLatin1Char(' '))
            continue;
        // Example: title "A: b/c" gives "A_b_c" before the suffix is appended.
        name += forbidden.contains(c) ? QLatin1Char('_') : c;
    }
    return name + timestampSuffix;
}

QString CaptureFolderName(const QString& title)
{
    const std::u16string stamp = makeCaptureTimestamp();
    return CaptureFolderName(title, QString::fromStdU16String(stamp));
}

} // namespace valkyn
