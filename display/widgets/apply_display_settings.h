#pragma once
// The routine every debug window runs to hand the user's display settings to its display control
// and its send editors: font, colours, time-stamp parts, keyword groups and the text encoding.
// Windows differ only in what they have: the control-transfer window passes no time-stamp format,
// the OUT and multi-endpoint windows add a hexadecimal send editor and a text send editor.
#include "display/keyword_highlighter.h"
#include "settings/setting_info.h"

#include <vector>

class QWidget;

namespace valkyn {

class CPerEdit;
class CHexEdit;

// The keyword records of the highlight groups, in group order and in each group its first Num
// slots. Text keywords go to UTF-8 when encode is 1 (at most 199 bytes, so the record always ends
// with a zero byte); hexadecimal keywords are raw bytes and are copied unchanged.
std::vector<HighlightKeyword> buildHighlightKeywords(const std::vector<HighLightInfo>& groups, std::uint32_t encode);

struct DisplaySettingsTargets {
    CPerEdit* display = nullptr;
    bool passTimestamp = true;     // false for the control-transfer window
    CHexEdit* hexEditor = nullptr; // text colour FontColor, background BackgroundColor
    QWidget* textEditor = nullptr; // the display font, then redrawn
};

struct DisplaySettingsSource {
    const SettingInfo& settings = AppSettings;
    const std::vector<HighLightInfo>& groups = HighLightList;
    bool personalChanged = PersonalSettingChanged;
    bool baseChanged = BaseSettingChanged;
};

// With personal settings changed: time-stamp format (where passed), font, background, data colours,
// prefix colours, the further editors. With personal settings or the encoding changed: the keywords
// (they depend on both). With the encoding changed: the encoding, last. Clears neither flag.
void ApplyDisplaySettings(const DisplaySettingsTargets& targets, const DisplaySettingsSource& source);
void ApplyDisplaySettings(const DisplaySettingsTargets& targets);

} // namespace valkyn
