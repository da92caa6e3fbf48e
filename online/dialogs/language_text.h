#pragma once
// The Chinese or the English form of a dialog text, as bIsChinese chooses.
#include "engine/app_folders.h"

#include <QString>

namespace valkyn {

inline QString languageText(const char* chinese, const char* english)
{
    return bIsChinese ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

} // namespace valkyn
