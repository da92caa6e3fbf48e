/*
 * Reads and writes flow task lists as INI text. writeFlowFile stores the task count under PUBLIC
 * and one MutiString_ section per entry, with the data bytes as spaced upper-case hex cut into
 * numbered DataInfo_ pieces that an empty piece closes. readFlowFile reverses this: it imports
 * only sections that exist, up to kMaxFlowFileTasks, and collects log lines for mismatches and bad
 * hex instead of failing. readFlowExportBase loads an existing file whole into an IniFile, and
 * flowFileExportPath settles the INI extension of a chosen name.
 */
#include "windows/flow/flow_file.h"

#include "engine/text_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

namespace valkyn {

namespace {

constexpr const char* kPublic = "PUBLIC";
constexpr const char* kCount = "MutiStringCnt";

std::string sectionName(int position)
{
    return fmt::format("MutiString_{}", position);
}

std::string pieceKey(std::size_t piece)
{
    return fmt::format("DataInfo_{}", piece);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

FlowExportBase readFlowExportBase(const std::filesystem::path& path)
{
    FlowExportBase base;
    // The file is opened read-only, and its refusal is copied to the result whether or not the
    // open succeeded.
    const SaveTarget file = SaveTarget::open(path.string(), O_RDONLY);
    base.refusal = file.refusal();
    if (!file.isOpen()) {
        // A missing file (ENOENT) and a refusal both leave error empty; only other open failures
        // get the errno text.
        if (base.refusal == SaveRefusal::None && file.error() != ENOENT)
            base.error = std::strerror(file.error());
        return base;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            base.error = std::strerror(errno);
            return base;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The text is parsed only after the whole file is read; a read error returns before this,
    // without parsing.
    base.ini = IniFile::parse(text);
    return base;
}

std::filesystem::path flowFileExportPath(const std::filesystem::path& chosen)
{
    std::string name = chosen.filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The check ignores case, so "flow.Ini" is kept as it is, "flow" becomes "flow.INI" and
    // "flow.txt" becomes "flow.txt.INI".
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".ini") == 0)
        return chosen;
    std::filesystem::path out = chosen;
    out += ".INI";
    return out;
}

std::string flowDataHex(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters per byte: {0x0A, 0xFF} becomes "0A FF ", trailing blank included.
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
        text.push_back(' ');
    }
    return text;
}

std::vector<std::uint8_t> parseFlowDataHex(const std::string& text, int& badPieces)
{
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        // Pieces are runs of non-blank characters, with any blanks between them.
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i == text.size())
            break;
        const std::size_t start = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        const std::string_view piece(text.data() + start, i - start);
        unsigned value = 0;
        std::size_t digits = 0;
        for (char c : piece) {
            const int d = hexDigitValue(c);
            if (d < 0)
                break;
            // Digits stop at the first non-hex character and only the last two are kept: "1A3"
            // yields 0xA3, and "4G" yields 0x04 after one digit.
            value = ((value << 4) | static_cast<unsigned>(d)) & 0xFF;
            ++digits;
        }
        // A piece that is not exactly two hex digits is counted bad but still yields a byte, so
        // there is always one byte per piece.
        if (piece.size() != 2 || digits != 2)
            ++badPieces;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

void writeFlowFile(IniFile& ini, const std::vector<TaskEntry>& entries)
{
    ini.setInt(kPublic, kCount, static_cast<long long>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TaskEntry& entry = entries[i];
        // An entry without a task is written with a default TaskInfo.
        static const TaskInfo kEmpty;
        const TaskInfo& task = entry.task ? *entry.task : kEmpty;
        const std::string section = sectionName(static_cast<int>(i));
        ini.setInt(section, "SN", entry.serial);
        ini.setInt(section, "EndpIndex", task.EndpIndex);
        ini.setInt(section, "IsChecked", entry.ticked ? 1 : 0);
        ini.setInt(section, "IsErrStop", task.IsErrStop);
        ini.setString(section, "DelayTime", wideToUtf8(task.DelayTime));
        ini.setString(section, "RepeatTime", wideToUtf8(task.RepeatTime));
        const std::string hex = flowDataHex(task.DataInfo);
        // With no data bytes the loop writes nothing, and DataInfo_0 is the empty closing piece.
        std::size_t piece = 0;
        // The cuts may fall inside a byte's two digits; readFlowFile joins the pieces before
        // parsing, so nothing is lost.
        for (std::size_t at = 0; at < hex.size(); at += kFlowDataPieceLength)
            ini.setString(section, pieceKey(piece++), std::string_view(hex).substr(at, kFlowDataPieceLength));
        // One empty piece ends the series.
        ini.setString(section, pieceKey(piece), "");
        ini.setString(section, "DataLen", wideToUtf8(task.DataLen));
        ini.setString(section, "TaskDesc", wideToUtf8(task.TaskDesc));
        ini.setString(section, "EndpDesc", wideToUtf8(task.EndpDesc));
    }
}

FlowFileRead readFlowFile(const IniFile& ini, bool chinese)
{
    FlowFileRead out;
    const auto countText = ini.trimmedValue(kPublic, kCount);
    // Without a count the file counts as unmatched and yields no entries.
    if (!countText) {
        out.log.push_back(chinese ? u"流程收发配置文件不匹配" : u"Mismatch of process sending and receiving profiles");
        return out;
    }
    out.matched = true;
    // Only the tasks whose sections are there: a count beyond them would make up tasks with
    // default values, which Start would write to the device.
    const unsigned named = static_cast<unsigned>(parseProfileInt(*countText)) & 0xFFFFu;
    std::vector<unsigned> positions = ini.numberedSections("MutiString_", named);
    if (positions.size() < named)
        out.log.push_back(
            chinese ? formatString("流程收发配置文件列出 {} 个任务，只找到其中 {} 个任务的配置，只导入找到的任务",
                                   named, positions.size())
                    : formatString("The flow configuration file names {} tasks but holds only {} of them: "
                                   "only those are imported",
                                   named, positions.size()));
    if (positions.size() > static_cast<std::size_t>(kMaxFlowFileTasks)) {
        out.log.push_back(
            chinese
                ? formatString("流程收发配置文件的任务数 {} 过多，只导入前 {} 个任务", positions.size(),
                               kMaxFlowFileTasks)
                : formatString("The flow configuration file names {} tasks, too many: only the first {} are imported",
                               positions.size(), kMaxFlowFileTasks));
        // Keeps the first kMaxFlowFileTasks positions in the order numberedSections returned them.
        positions.resize(static_cast<std::size_t>(kMaxFlowFileTasks));
    }
    // Texts in UTF-8, or in GBK where a file written on a Chinese Windows system holds them so.
    const auto text = [&](const std::string& section, const char* key, std::u16string& field) {
        // A missing key leaves the field at its TaskInfo default.
        if (const auto v = ini.trimmedValue(section, key))
            field = utf8OrGbkToWide(*v);
    };
    const auto number = [&](const std::string& section, const char* key, int fallback) {
        const auto v = ini.trimmedValue(section, key);
        return v ? parseProfileInt(*v) : fallback;
    };
    out.entries.reserve(positions.size());
    for (const unsigned position : positions) {
        const std::string section = sectionName(static_cast<int>(position));
        TaskEntry entry;
        auto task = std::make_shared<TaskInfo>();
        // SN and IsChecked are masked to 16 bits and EndpIndex to 8. Missing numbers fall back to
        // 0, or for EndpIndex and IsErrStop to the TaskInfo default.
        entry.serial = number(section, "SN", 0) & 0xFFFF;
        entry.ticked = (number(section, "IsChecked", 0) & 0xFFFF) != 0;
        task->EndpIndex = static_cast<std::uint8_t>(number(section, "EndpIndex", task->EndpIndex) & 0xFF);
        task->IsErrStop = number(section, "IsErrStop", task->IsErrStop) & 0xFFFF;
        text(section, "DelayTime", task->DelayTime);
        text(section, "RepeatTime", task->RepeatTime);
        text(section, "DataLen", task->DataLen);
        text(section, "TaskDesc", task->TaskDesc);
        text(section, "EndpDesc", task->EndpDesc);

        // The pieces are joined as they stand: a blank at either end belongs to the hexadecimal text.
        std::string hex;
        // Stops at the first missing or empty piece, so pieces numbered after a gap are never
        // read.
        for (std::size_t piece = 0;; ++piece) {
            const auto v = ini.value(section, pieceKey(piece));
            if (!v || v->empty())
                break;
            hex += *v;
        }
        int bad = 0;
        // The bad-piece count only feeds the log line below; the bytes are kept either way.
        task->DataInfo = parseFlowDataHex(hex, bad);
        // One text for the task, however many pieces are bad: a piece a text would flood the log.
        if (bad > 0)
            out.log.push_back(formatString("INI 文件中的 HEX 数据格式错误（{} 中 {} 处），导入数据可能与原始数据不同！",
                                           section, bad));
        entry.task = std::move(task);
        out.entries.push_back(std::move(entry));
    }
    return out;
}

} // namespace valkyn
