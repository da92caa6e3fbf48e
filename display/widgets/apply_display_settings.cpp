/*
 * Turns the settings into calls on a window's display control and optional editors, with the two
 * change flags choosing what is pushed. buildHighlightKeywords flattens the keyword groups into
 * fixed records, and ApplyDisplaySettings hands those records to the display together with font,
 * colours and encoding.
 */
#include "display/widgets/apply_display_settings.h"

#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/text_utils.h"

#include <QWidget>

#include <algorithm>
#include <cstring>

namespace valkyn {

std::vector<HighlightKeyword> buildHighlightKeywords(const std::vector<HighLightInfo>& groups, std::uint32_t encode)
{
    std::vector<HighlightKeyword> out;
    for (const HighLightInfo& group : groups) {
        // Num is clamped to [0, kMaxKeywords], so a negative or oversized count in the settings
        // reads no slot outside the group.
        const int count = std::clamp(group.Num, 0, kMaxKeywords);
        for (int j = 0; j < count; ++j) {
            HighlightKeyword k;
            const std::string_view slot = group.keyword(j);
            const bool hex = group.IsHex[std::size_t(j)] != 0;
            // Raw bytes of a hexadecimal keyword are no text: they are never converted.
            const bool convert = encode == 1 && !hex;
            // Only encode 1 converts; any other value copies the slot bytes as they stand.
            const std::string bytes = convert ? gbkToUtf8(slot) : std::string(slot);
            // A converted text keeps a terminating zero byte; a slot is copied whole.
            const std::size_t n = std::min<std::size_t>(bytes.size(), convert ? sizeof k.text - 1 : sizeof k.text);
            std::memcpy(k.text, bytes.data(), n);
            // Every keyword of a group gets the group's one colour.
            k.colour = group.HighLightColor;
            out.push_back(k);
        }
    }
    return out;
}

void ApplyDisplaySettings(const DisplaySettingsTargets& targets, const DisplaySettingsSource& source)
{
    const PersonalSettingInfo& personal = source.settings.PersonalSetting;
    const std::uint32_t encode = source.settings.BaseSetting.Encode;
    CPerEdit* display = targets.display;
    if (source.personalChanged) {
        // The font is built once and shared by the display and the text editor, so both show the
        // same face and size.
        const QFont font = makeDisplayFont(QString::fromStdU16String(personal.Font), personal.FontSize);
        if (display) {
            // Without passTimestamp the display keeps whatever time-stamp format it already had.
            if (targets.passTimestamp) {
                const TimeStampFlags& t = personal.TimeStampInfo;
                display->SetTimestampFormat(t.HaveDate, t.HaveTime, t.HaveMS, t.HaveCOM);
            }
            display->SetDisplayFont(font);
            display->SetBkColor(colorFromRef(personal.BackgroundColor));
            display->SetDataColors(colorFromRef(personal.FontColor), colorFromRef(personal.RevFontColor));
            display->SetTimestampColors(colorFromRef(personal.RecvtimestampColor),
                                        colorFromRef(personal.SendtimestampColor));
        }
        if (targets.hexEditor) {
            targets.hexEditor->SetTextColor(colorFromRef(personal.FontColor));
            targets.hexEditor->SetBkColor(colorFromRef(personal.BackgroundColor));
        }
        if (targets.textEditor) {
            targets.textEditor->setFont(font);
            targets.textEditor->update();
        }
    }
    // Text keywords are converted with the encoding, so a change of either rebuilds them.
    if ((source.personalChanged || source.baseChanged) && display)
        display->SetHighlightKeywords(buildHighlightKeywords(source.groups, encode));
    if (source.baseChanged && display)
        display->SetEncoding(int(encode));
}

void ApplyDisplaySettings(const DisplaySettingsTargets& targets)
{
    // The default source reads the global settings, keyword groups and change flags as they are at
    // the moment of the call.
    ApplyDisplaySettings(targets, DisplaySettingsSource{});
}

} // namespace valkyn
