#pragma once
// The user's settings as the process keeps them in memory (user-interface thread only): AppSettings,
// the keyword-highlight groups HighLightList and the change flags. The interface-language flag
// bIsChinese lives in engine/app_folders.h, since the engines read it too.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

// 32 bits: red in the lowest byte, then green, then blue, top byte 0.
using COLORREF = std::uint32_t;

inline constexpr COLORREF makeColorRef(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}

// INI section BaseSetting. The driver takes the time-outs in the order write, read, auxiliary,
// interrupt upload, which is not the order here.
struct BaseSettingInfo {
    std::uint32_t iWriteTimeout = 500;   // ms
    std::uint32_t iReadTimeout = 500;    // ms
    std::uint32_t iInterUpTimeout = 500; // ms
    std::uint32_t iAuxTimeout = 500;     // ms
    std::uint32_t Exclusive = 0;         // not stored in the INI file
    std::uint32_t Encode = 0;            // 0 GBK, 1 UTF-8
    bool operator==(const BaseSettingInfo&) const = default;
};

// INI section MemorySetting.
struct MemorySettingInfo {
    std::u16string BufferDirectory; // capture directory
    std::uint32_t Percentage = 70;  // 0..100
    std::uint64_t StopLimit = 0;    // free bytes at or below which capture stops
    bool operator==(const MemorySettingInfo&) const = default;
};

struct TimeStampFlags {
    bool HaveDate = true;
    bool HaveTime = true;
    bool HaveMS = false;
    bool HaveCOM = false;
    bool operator==(const TimeStampFlags&) const = default;
};

inline constexpr COLORREF kDefaultBackgroundColor = 16772324; // 228, 236, 255
inline constexpr COLORREF kDefaultTimestampColor = 15944785;  // 81, 76, 243
inline constexpr COLORREF kDefaultFontColor = 16744535;       // 87, 128, 255
inline constexpr COLORREF kDefaultRevFontColor = 356911;      // 47, 114, 5
inline constexpr std::u16string_view kDefaultFont = u"Segoe UI";
inline constexpr std::int32_t kDefaultFontSize = -14;

// INI section PersonalSetting.
struct PersonalSettingInfo {
    COLORREF BackgroundColor = kDefaultBackgroundColor;
    COLORREF SendtimestampColor = kDefaultTimestampColor;
    COLORREF RecvtimestampColor = kDefaultTimestampColor;
    COLORREF FontColor = kDefaultFontColor;
    COLORREF RevFontColor = kDefaultRevFontColor;
    std::uint32_t Spare = 0; // not used
    TimeStampFlags TimeStampInfo;
    std::u16string Font = std::u16string(kDefaultFont);
    std::int32_t FontSize = kDefaultFontSize; // logical-font height: negative = character height in pixels
    bool operator==(const PersonalSettingInfo&) const = default;
};

struct SettingInfo {
    BaseSettingInfo BaseSetting;
    MemorySettingInfo MemorySetting;
    PersonalSettingInfo PersonalSetting;
    bool operator==(const SettingInfo&) const = default;
};

inline constexpr int kMaxKeywords = 30;
inline constexpr int kKeywordSlot = 200; // bytes, terminator included

// One keyword-highlight group. Keyword j lives in KeyWord[j]: GBK text, or raw bytes when IsHex[j]
// is set; zero-terminated, so a keyword holds at most 199 bytes and ends at its first zero byte.
struct HighLightInfo {
    std::int32_t Num = 0; // keywords in use, 0..30
    std::array<std::array<char, kKeywordSlot>, kMaxKeywords> KeyWord{};
    std::array<std::uint8_t, kMaxKeywords> IsHex{};
    COLORREF HighLightColor = 0;
    bool operator==(const HighLightInfo&) const = default;

    // Keyword j's bytes up to its first zero byte.
    std::string_view keyword(int j) const;
};

extern SettingInfo AppSettings;
extern std::vector<HighLightInfo> HighLightList;

// Set by the settings sheet's OK to whether it replaced the record; the view sets both to true
// before it creates a debug window. Initially true.
extern bool PersonalSettingChanged;
extern bool BaseSettingChanged;
extern bool MemorySettingChanged;

} // namespace valkyn
