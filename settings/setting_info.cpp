/*
 * Defines the process-wide settings objects and change flags, and reads keyword slots.
 */
#include "settings/setting_info.h"

#include <cstring>

namespace valkyn {

SettingInfo AppSettings;
std::vector<HighLightInfo> HighLightList;
bool PersonalSettingChanged = true;
bool BaseSettingChanged = true;
bool MemorySettingChanged = true;

std::string_view HighLightInfo::keyword(int j) const
{
    if (j < 0 || j >= kMaxKeywords)
        return {};
    const auto& slot = KeyWord[static_cast<std::size_t>(j)];
    // strnlen caps the length at 200 when a slot holds no zero byte.
    return std::string_view(slot.data(), strnlen(slot.data(), slot.size()));
}

} // namespace valkyn
