#pragma once
// Built-in defaults, reading and writing of ValkynApp.INI in DataFolder, and the stop limit.
//
// Reading takes a key only when it exists and is not empty; everything else keeps its value. Writing
// produces the whole file anew, in a fixed order of sections and keys, through a temporary file that
// replaces the old one; a failed write leaves the old file and is logged.
#include "settings/ini_file.h"
#include "settings/setting_info.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

inline constexpr std::string_view kIniFileName = "ValkynApp.INI";

// DataFolder() / "ValkynApp.INI".
std::filesystem::path iniFilePath();

// ---- Stop limit ----------------------------------------------------------------------------------

// Bytes free to the caller on the volume of `path`; nullopt when the system cannot tell.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// Replaces the query (tests); an empty function restores the system's.
void setFreeSpaceQuery(FreeSpaceQuery query);
std::optional<std::uint64_t> freeSpaceFor(const std::filesystem::path& path);

// StopLimit = (free bytes of BufferDirectory's volume / 100) * Percentage in 64-bit unsigned
// arithmetic; when the query fails StopLimit keeps its value.
void updateStopLimit(MemorySettingInfo& memory);

// ---- Keyword lists -------------------------------------------------------------------------------

// The bytes of a hex keyword's digits: two digits a byte (either case), a lone last digit is the low
// half of a last byte, reading stops at the first character that is not a hex digit or after
// maxBytes bytes.
std::vector<std::uint8_t> hexKeywordBytes(std::string_view hex, std::size_t maxBytes);

// The KeyWord value of a group: keywords 0..Num-1 joined by "|"; a text keyword as UTF-8 of its GBK
// bytes, a hex keyword as "%02X" of its bytes followed by "(HEX)" (both up to the first zero byte).
std::string keywordListText(const HighLightInfo& group);

// Whether a keyword of a KeyWord value (a piece between "|") is a hex keyword whose bytes hold a 00:
// its zero-terminated slot would cut it there, so it is left out wherever keywords are read.
bool isZeroByteHexKeyword(std::string_view piece);
// The KeyWord value's pieces (trimmed, empty ones dropped) joined by "|" again, without those hex
// keywords; they are appended to `dropped`.
std::string withoutZeroByteHexKeywords(std::string_view value, std::vector<std::string>& dropped);

// Fills the group's slots from a KeyWord value: pieces between "|", trimmed, empty ones dropped, at
// most 30; "(HEX)" at the end marks hex bytes (at most 199, decoding stops at the first character
// that is not a hex digit), otherwise the text in GBK cut to 199 bytes (a cut that ends in blanks
// or in "(HEX)" loses them, resp. its ")", so that the keyword written again reads back the same).
// Num = pieces kept.
void parseKeywordList(std::string_view value, HighLightInfo& group);

// ---- Whole settings, on explicit objects ---------------------------------------------------------

// Encode 0, BufferDirectory = tempFolder, Percentage 70 and its StopLimit, Font "Segoe UI",
// FontSize -14, the five colours. Time-outs, Exclusive and the time-stamp switches keep their values.
void applyDefaultSettings(SettingInfo& settings, const std::u16string& tempFolder);

// Applies the file's keys over `settings` and appends to `groups` one group for each section
// "HighLight_<i>" the file holds with i below HighLightCnt, in the order of i. CRs inside the Font
// and KeyWord values are dropped (and logged), so that the values can be saved again; a hex keyword
// holding a 00 byte, which the settings page refuses, is left out (and logged).
void readIniSettings(const IniFile& ini, SettingInfo& settings, std::vector<HighLightInfo>& groups,
                     const std::u16string& tempFolder);

// The file's contents, in the order it is written.
IniFile settingsToIni(const SettingInfo& settings, const std::vector<HighLightInfo>& groups, bool isChinese);

// ---- The process's settings (AppSettings, HighLightList, bIsChinese, TempFolder) -----------------

void LoadDefaultSettings();
// Reads the file when it exists (nothing changes otherwise). Returns true.
bool LoadIniSettings();
bool LoadIniSettings(const std::filesystem::path& file);
// Writes the file anew; false (and a log entry) when it could not be written.
bool SaveIniSettings();
bool SaveIniSettings(const std::filesystem::path& file);

} // namespace valkyn
