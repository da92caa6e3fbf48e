/*
 * Converts between the settings in memory and an IniFile. On reading, each key that is present and
 * not blank overwrites its field, and highlight groups are appended; on writing, every field is
 * set again in a fixed order and IniFile::save writes the file. KeyWord values are "|"-separated
 * UTF-8 text whose pieces either end in "(HEX)" or are text, and are stored as GBK bytes in
 * zero-terminated 200-byte slots. StopLimit is derived from the free space of the capture
 * directory's volume, through a query that tests may replace under a mutex.
 */
#include "settings/settings_store.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "engine/text_utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

namespace valkyn {

namespace {

// Global is only written (bIsChinese); nothing here reads it back.
constexpr std::string_view kGlobal = "Global";
constexpr std::string_view kBase = "BaseSetting";
constexpr std::string_view kMemory = "MemorySetting";
constexpr std::string_view kPersonal = "PersonalSetting";
constexpr std::u16string_view kHexMarker = u"(HEX)";
// The marker is ASCII, so these bytes match both the UTF-8 pieces and their GBK conversion.
constexpr std::string_view kHexMarkerBytes = "(HEX)"; // the same in GBK

struct FreeSpace {
    std::mutex mutex;
    FreeSpaceQuery query; // guarded by mutex
};

FreeSpace& freeSpace()
{
    // A function-local static, so it is built on first use and its construction is thread-safe.
    static FreeSpace f;
    return f;
}

std::optional<std::uint64_t> systemFreeSpace(const std::filesystem::path& path)
{
    std::error_code ec;
    // The error_code overload does not throw; on failure it sets the members to all ones, so that
    // value is treated as unknown too.
    const auto info = std::filesystem::space(path, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.available);
}

// A key's value, without the blanks around it, when it exists and is not empty: the settings are
// read the way profile strings are, so a hand-edited "Encode = UTF8" still counts.
std::optional<std::string> present(const IniFile& ini, std::string_view section, std::string_view key)
{
    return ini.trimmedValue(section, key);
}

// What the file held that is not read as it stands: to the output pane and the debug output.
void reportFileValue(const std::string& text)
{
    logToOutputText(text);
    debugTraceText(text);
}

// A text value as present() gives it, but without the CRs a hand-edited file may hold inside it:
// such a value could not be saved again (a CR would end its line), so the save would lose the key.
std::optional<std::string> presentText(const IniFile& ini, std::string_view section, std::string_view key)
{
    // The untrimmed value is taken so that CRs are seen before trimming: "Cons\rolas " becomes
    // "Consolas". A value of nothing but CRs and blanks gives none, and the field keeps its value.
    auto v = ini.value(section, key);
    if (!v)
        return std::nullopt;
    if (v->find('\r') != std::string::npos) {
        reportFileValue(fmt::format("配置项 [{}] {} 的值中含有回车符，已去掉回车符后读入\n", section, key));
        std::erase(*v, '\r');
    }
    return withoutOuterBlanks(*v);
}

// A KeyWord value without the hex keywords that hold a 00 byte: the slot would keep the bytes up to
// the 00 alone, another keyword once saved and read again. Each one left out is reported.
std::string readableKeywords(std::string_view section, std::string_view value)
{
    std::vector<std::string> dropped;
    std::string kept = withoutZeroByteHexKeywords(value, dropped);
    for (const std::string& keyword : dropped)
        reportFileValue(
            fmt::format("配置项 [{}] KeyWord 的 HEX 关键字含有 00 字节，已忽略：{}\n", section, keyword));
    return kept;
}

// parseProfileInt's int is cast to the field's type, so for unsigned fields a negative text wraps:
// "-1" in a COLORREF field gives 4294967295.
void readInt(const IniFile& ini, std::string_view section, std::string_view key, auto& field)
{
    if (auto v = present(ini, section, key))
        field = static_cast<std::remove_reference_t<decltype(field)>>(parseProfileInt(*v));
}

void readLow16(const IniFile& ini, std::string_view section, std::string_view key, auto& field)
{
    // Only the low 16 bits are kept before the cast: "65537" gives 1 and "-1" gives 65535, so the
    // field never ends up negative.
    if (auto v = present(ini, section, key))
        field = static_cast<std::remove_reference_t<decltype(field)>>(static_cast<std::uint16_t>(parseProfileInt(*v)));
}

void readBool(const IniFile& ini, std::string_view section, std::string_view key, bool& field)
{
    // Any non-zero number counts as true; a text without digits parses to 0 and gives false.
    if (auto v = present(ini, section, key))
        field = parseProfileInt(*v) != 0;
}

// The slot gets the bytes of the hex text (at most 199) and a terminating zero.
void hexIntoSlot(std::string_view hex, std::array<char, kKeywordSlot>& slot)
{
    // At most 199 bytes are returned, so the terminator index is at most 199, inside the 200-byte
    // slot.
    const std::vector<std::uint8_t> bytes = hexKeywordBytes(hex, kKeywordSlot - 1);
    std::copy(bytes.begin(), bytes.end(), slot.begin());
    slot[bytes.size()] = '\0';
}

std::string number(long long v)
{
    // Booleans arrive as 0 or 1, so the time-stamp switches are written as "0" and "1".
    return fmt::format("{}", v);
}

} // namespace

std::filesystem::path iniFilePath()
{
    return DataFolder() / std::string(kIniFileName);
}

// ---- Stop limit ----------------------------------------------------------------------------------

void setFreeSpaceQuery(FreeSpaceQuery query)
{
    auto& f = freeSpace();
    std::lock_guard lock(f.mutex);
    // An empty function stored here makes freeSpaceFor fall back to systemFreeSpace.
    f.query = std::move(query);
}

std::optional<std::uint64_t> freeSpaceFor(const std::filesystem::path& path)
{
    FreeSpaceQuery query;
    {
        auto& f = freeSpace();
        std::lock_guard lock(f.mutex);
        // The query is copied under the lock and called outside it, so a slow query does not block
        // setFreeSpaceQuery, and a replacement made meanwhile does not destroy the callable in
        // use.
        query = f.query;
    }
    return query ? query(path) : systemFreeSpace(path);
}

void updateStopLimit(MemorySettingInfo& memory)
{
    if (auto free = freeSpaceFor(std::filesystem::path(memory.BufferDirectory)))
        memory.StopLimit = (*free / 100u) * static_cast<std::uint64_t>(memory.Percentage);
}

// ---- Keyword lists -------------------------------------------------------------------------------

std::vector<std::uint8_t> hexKeywordBytes(std::string_view hex, std::size_t maxBytes)
{
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (out.size() < maxBytes && i < hex.size()) {
        const int hi = hexDigitValue(hex[i]);
        if (hi < 0)
            break;
        // A lone last digit becomes a whole byte: "4A6" gives 0x4A, 0x06.
        if (i + 1 == hex.size()) {
            out.push_back(static_cast<std::uint8_t>(hi));
            break;
        }
        const int lo = hexDigitValue(hex[i + 1]);
        // A pair whose second digit is not hex adds nothing: "4G" gives no bytes, and "41 42"
        // stops at the blank after 0x41.
        if (lo < 0)
            break;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

std::string keywordListText(const HighLightInfo& group)
{
    std::string out;
    // Clamping keeps a Num outside 0..30 from indexing past IsHex or the slots.
    const int count = std::clamp(group.Num, 0, kMaxKeywords);
    for (int j = 0; j < count; ++j) {
        if (j > 0)
            out += '|';
        const std::string_view bytes = group.keyword(j);
        if (group.IsHex[static_cast<std::size_t>(j)]) {
            // keyword() ends at the first zero byte, so a hex keyword is written only up to its
            // first 00.
            out += bytesToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            out += "(HEX)";
        } else {
            out += gbkToUtf8(bytes);
        }
    }
    return out;
}

bool isZeroByteHexKeyword(std::string_view piece)
{
    if (!piece.ends_with(kHexMarkerBytes))
        return false;
    piece.remove_suffix(kHexMarkerBytes.size());
    // The piece goes through GBK and the same 199-byte limit as in parseKeywordList, so the check
    // sees exactly the bytes a slot would store: "41004200(HEX)" gives 41 00 42 00 and is dropped,
    // while a 00 beyond byte 199 is not counted.
    const std::vector<std::uint8_t> bytes = hexKeywordBytes(utf8ToGbk(piece), kKeywordSlot - 1);
    return std::find(bytes.begin(), bytes.end(), 0) != bytes.end();
}

std::string withoutZeroByteHexKeywords(std::string_view value, std::vector<std::string>& dropped)
{
    std::vector<std::string> pieces;
    splitString(value, "|", pieces);
    std::string kept;
    for (std::string& piece : pieces) {
        if (isZeroByteHexKeyword(piece)) {
            dropped.push_back(std::move(piece));
            continue;
        }
        // The separator goes only between kept pieces, so "A|00(HEX)|B" becomes "A|B" and dropping
        // the first piece leaves no leading "|".
        if (!kept.empty())
            kept += '|';
        kept += piece;
    }
    return kept;
}

void parseKeywordList(std::string_view value, HighLightInfo& group)
{
    std::vector<std::u16string> pieces;
    splitString(utf8ToWide(value), u"|", pieces);
    // Pieces beyond the 30th are discarded without a report.
    if (pieces.size() > static_cast<std::size_t>(kMaxKeywords))
        pieces.resize(kMaxKeywords);
    group.Num = static_cast<std::int32_t>(pieces.size());
    for (std::size_t j = 0; j < pieces.size(); ++j) {
        auto& slot = group.KeyWord[j];
        // Zero-filling first leaves no bytes of an earlier keyword behind and guarantees the
        // terminator.
        slot.fill('\0');
        std::u16string_view piece = pieces[j];
        // The marker is tested on the UTF-16 piece, before GBK conversion, and is removed before
        // the digits are decoded.
        if (piece.ends_with(kHexMarker)) {
            piece.remove_suffix(kHexMarker.size());
            hexIntoSlot(wideToGbk(piece), slot);
            group.IsHex[j] = 1;
        } else {
            // The piece is trimmed, but the cut at the slot's end may end in blanks: they go too,
            // as every later read of the keyword would drop them. Nor may the cut end in the hex
            // marker, which would make the written keyword read back as hex bytes: its ")" goes.
            std::size_t kept = wideToGbkBuffer(piece, slot.data(), slot.size());
            while (kept > 0 && isBlank(static_cast<unsigned char>(slot[kept - 1])))
                slot[--kept] = '\0';
            // Blanks are trimmed first; once ")" is removed the text ends in "(HEX", which the
            // blank loop has no reason to revisit and which reads back as text.
            if (std::string_view(slot.data(), kept).ends_with(kHexMarkerBytes))
                slot[--kept] = '\0';
            // Slots and IsHex entries at Num and above are left as they were.
            group.IsHex[j] = 0;
        }
    }
}

// ---- Whole settings ------------------------------------------------------------------------------

void applyDefaultSettings(SettingInfo& settings, const std::u16string& tempFolder)
{
    settings.BaseSetting.Encode = 0;
    settings.MemorySetting.BufferDirectory = tempFolder;
    settings.MemorySetting.Percentage = 70;
    // Called after BufferDirectory and Percentage are set, since it reads both; when the query
    // fails, StopLimit keeps its old value.
    updateStopLimit(settings.MemorySetting);
    auto& p = settings.PersonalSetting;
    p.Font = std::u16string(kDefaultFont);
    p.FontSize = kDefaultFontSize;
    p.BackgroundColor = kDefaultBackgroundColor;
    p.SendtimestampColor = kDefaultTimestampColor;
    p.RecvtimestampColor = kDefaultTimestampColor;
    p.FontColor = kDefaultFontColor;
    p.RevFontColor = kDefaultRevFontColor;
}

void readIniSettings(const IniFile& ini, SettingInfo& settings, std::vector<HighLightInfo>& groups,
                     const std::u16string& tempFolder)
{
    auto& base = settings.BaseSetting;
    // Keys the file lacks leave whatever `settings` already held.
    readInt(ini, kBase, "iWriteTimeout", base.iWriteTimeout);
    readInt(ini, kBase, "iReadTimeout", base.iReadTimeout);
    readInt(ini, kBase, "iAuxTimeout", base.iAuxTimeout);
    readInt(ini, kBase, "iInterUpTimeout", base.iInterUpTimeout);
    // Only exact "GBK" or "UTF8" after trimming is taken; any other spelling, such as "utf8",
    // keeps the current Encode.
    if (auto v = present(ini, kBase, "Encode")) {
        if (*v == "GBK")
            base.Encode = 0;
        else if (*v == "UTF8")
            base.Encode = 1;
    }

    auto& memory = settings.MemorySetting;
    // Percentage is read before the directory, so the StopLimit computed below uses the file's
    // percentage; StopLimit is recomputed only when the file holds a directory.
    readLow16(ini, kMemory, "Percentage", memory.Percentage);
    if (auto v = present(ini, kMemory, "Buffer Directory")) {
        const std::u16string dir = utf8ToWide(*v);
        std::error_code ec;
        // A directory that does not exist, or whose existence cannot be checked, is replaced by
        // tempFolder.
        memory.BufferDirectory = std::filesystem::exists(std::filesystem::path(dir), ec) ? dir : tempFolder;
        updateStopLimit(memory);
    }

    auto& p = settings.PersonalSetting;
    readInt(ini, kPersonal, "BackgroundColor", p.BackgroundColor);
    readInt(ini, kPersonal, "SendtimestampColor", p.SendtimestampColor);
    readInt(ini, kPersonal, "RecvtimestampColor", p.RecvtimestampColor);
    readBool(ini, kPersonal, "TimeStamp-HaveDate", p.TimeStampInfo.HaveDate);
    readBool(ini, kPersonal, "TimeStamp-HaveTime", p.TimeStampInfo.HaveTime);
    readBool(ini, kPersonal, "TimeStamp-HaveMS", p.TimeStampInfo.HaveMS);
    readBool(ini, kPersonal, "TimeStamp-HaveCOM", p.TimeStampInfo.HaveCOM);
    if (auto v = presentText(ini, kPersonal, "Font"))
        p.Font = utf8ToWide(*v);
    readInt(ini, kPersonal, "FontSize", p.FontSize);
    readInt(ini, kPersonal, "FontColor", p.FontColor);
    readInt(ini, kPersonal, "RevFontColor", p.RevFontColor);
    // 16 bits, so HighLightCnt is at most 65535.
    std::uint16_t count = 0;
    readLow16(ini, kPersonal, "HighLightCnt", count);

    // Only the counted groups whose sections the file holds: a count far beyond them (65535 in a
    // file of two lines) would fill memory with empty groups and the next save with their sections.
    for (const unsigned i : ini.numberedSections("HighLight_", count)) {
        // A fresh group per section, so its slots and IsHex start zeroed.
        HighLightInfo group;
        const std::string section = fmt::format("HighLight_{}", i);
        readInt(ini, section, "HighLightColor", group.HighLightColor);
        // When a KeyWord value is present, the file's Num is replaced by the number of pieces
        // kept; otherwise it is capped at 30, so Num always ends in 0..30.
        readLow16(ini, section, "Num", group.Num);
        if (auto v = presentText(ini, section, "KeyWord"))
            parseKeywordList(readableKeywords(section, *v), group);
        else
            group.Num = std::min(group.Num, kMaxKeywords);
        // Groups are appended; `groups` is not cleared here.
        groups.push_back(group);
    }
}

IniFile settingsToIni(const SettingInfo& settings, const std::vector<HighLightInfo>& groups, bool isChinese)
{
    // The order of these calls is the order of sections and keys in the written file; setString's
    // result is not checked, so a refused value leaves its key out.
    IniFile ini;
    ini.setString(kGlobal, "bIsChinese", isChinese ? "1" : "0");

    const auto& base = settings.BaseSetting;
    ini.setString(kBase, "iWriteTimeout", number(base.iWriteTimeout));
    ini.setString(kBase, "iReadTimeout", number(base.iReadTimeout));
    ini.setString(kBase, "iAuxTimeout", number(base.iAuxTimeout));
    ini.setString(kBase, "iInterUpTimeout", number(base.iInterUpTimeout));
    // Any Encode other than 1 is written as GBK.
    ini.setString(kBase, "Encode", base.Encode == 1 ? "UTF8" : "GBK");

    const auto& memory = settings.MemorySetting;
    ini.setString(kMemory, "Buffer Directory", wideToUtf8(memory.BufferDirectory));
    ini.setString(kMemory, "Percentage", number(static_cast<std::int32_t>(memory.Percentage)));

    const auto& p = settings.PersonalSetting;
    // The cast writes colours with the top bit set as negative numbers (0xFFFFFFFF as "-1"), which
    // parseProfileInt and readInt turn back into the same bits.
    ini.setString(kPersonal, "BackgroundColor", number(static_cast<std::int32_t>(p.BackgroundColor)));
    ini.setString(kPersonal, "SendtimestampColor", number(static_cast<std::int32_t>(p.SendtimestampColor)));
    ini.setString(kPersonal, "RecvtimestampColor", number(static_cast<std::int32_t>(p.RecvtimestampColor)));
    ini.setString(kPersonal, "Font", wideToUtf8(p.Font));
    ini.setString(kPersonal, "FontSize", number(p.FontSize));
    ini.setString(kPersonal, "FontColor", number(static_cast<std::int32_t>(p.FontColor)));
    ini.setString(kPersonal, "RevFontColor", number(static_cast<std::int32_t>(p.RevFontColor)));
    ini.setString(kPersonal, "TimeStamp-HaveDate", number(p.TimeStampInfo.HaveDate));
    ini.setString(kPersonal, "TimeStamp-HaveTime", number(p.TimeStampInfo.HaveTime));
    ini.setString(kPersonal, "TimeStamp-HaveMS", number(p.TimeStampInfo.HaveMS));
    ini.setString(kPersonal, "TimeStamp-HaveCOM", number(p.TimeStampInfo.HaveCOM));
    // Sections are numbered 0..size-1 below, so a later read of this count finds every one of
    // them.
    ini.setString(kPersonal, "HighLightCnt", number(static_cast<long long>(groups.size())));

    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string section = fmt::format("HighLight_{}", i);
        ini.setString(section, "HighLightColor", number(static_cast<std::int32_t>(groups[i].HighLightColor)));
        ini.setString(section, "Num", number(groups[i].Num));
        // keywordListText clamps Num, so a KeyWord value never holds more than 30 pieces.
        ini.setString(section, "KeyWord", keywordListText(groups[i]));
    }
    return ini;
}

// ---- The process's settings ----------------------------------------------------------------------

void LoadDefaultSettings()
{
    applyDefaultSettings(AppSettings, TempFolder().u16string());
}

bool LoadIniSettings()
{
    return LoadIniSettings(iniFilePath());
}

bool LoadIniSettings(const std::filesystem::path& file)
{
    std::error_code ec;
    // An existence check that fails counts as a missing file and also returns true.
    if (!std::filesystem::exists(file, ec))
        return true;
    std::string error;
    auto ini = IniFile::load(file, &error);
    if (!ini) {
        // A file that exists but cannot be read is traced and leaves the settings unchanged.
        debugTraceText(fmt::format("读取配置文件失败：{}: {}", file.string(), error));
        return true;
    }
    // HighLightList is appended to, not replaced.
    readIniSettings(*ini, AppSettings, HighLightList, TempFolder().u16string());
    return true;
}

bool SaveIniSettings()
{
    return SaveIniSettings(iniFilePath());
}

bool SaveIniSettings(const std::filesystem::path& file)
{
    // bIsChinese is atomic, since other threads read it too.
    const IniFile ini = settingsToIni(AppSettings, HighLightList, bIsChinese.load());
    std::string error;
    // When save fails, the old file stays as it was and the error text goes to both the output
    // pane and the debug trace.
    if (ini.save(file, &error))
        return true;
    const std::string text = fmt::format("保存配置文件失败：{}\n", error);
    logToOutputText(text);
    debugTraceText(text);
    return false;
}

} // namespace valkyn
