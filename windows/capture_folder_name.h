#pragma once
// The name of a display control's capture folder, made from its window's title: the characters
// that a file name cannot hold become "_", blanks go, and the local time is appended so that two
// windows on the same title get two folders.
#include <QString>

namespace valkyn {

// With the time suffix as makeCaptureTimestamp gives it ("_" + "%m%d%H%M%S" + milliseconds).
QString CaptureFolderName(const QString& title, const QString& timestampSuffix);
// With the current local time.
QString CaptureFolderName(const QString& title);

} // namespace valkyn
