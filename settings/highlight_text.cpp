/*
 * Converts the keyword-highlight text to HighLightInfo groups and back, and prepares single
 * keywords before they are added. parseHighlightText splits the text with splitHighlightLines,
 * reads each line's colour with parseHighlightPrefix, hands the rest to the keyword helpers and
 * lists in skipped what it cannot use. highlightLine and lineForColour both build the prefix with
 * highlightPrefix, so lineForColour finds a written line only when it has that exact spelling.
 */
#include "settings/highlight_text.h"

#include "engine/text_utils.h"
#include "settings/ini_file.h"
#include "settings/settings_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace valkyn {
namespace {

constexpr std::string_view kHexMarker = "(HEX)";
constexpr std::size_t kMaxAddedHexBytes = 99;

// Read like a profile integer, so leading blanks and trailing junk are allowed, then clamped:
// "300" gives 255, and "-5" and "x" give 0.
std::uint8_t colourPart(std::string_view text)
{
    return static_cast<std::uint8_t>(std::clamp(parseProfileInt(text), 0, 255));
}

bool blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

} // namespace

std::string highlightPrefix(COLORREF colour)
{
    // COLORREF keeps red in the lowest byte, then green, then blue: 0x00FF8000 gives
    // "RGB(0,128,255)=".
    return fmt::format("RGB({},{},{})=", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

std::string highlightLine(const HighLightInfo& group)
{
    return highlightPrefix(group.HighLightColor) + keywordListText(group);
}

std::optional<COLORREF> parseHighlightPrefix(std::string_view head)
{
    if (!head.starts_with("RGB(") || !head.ends_with(")"))
        return std::nullopt;
    const std::string_view inner = head.substr(4, head.size() - 5);
    const std::size_t first = inner.find(',');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = inner.find(',', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    // The blue part is everything after the second comma, so "RGB(1, 2,300)" gives 1, 2 and 255.
    return makeColorRef(colourPart(inner.substr(0, first)), colourPart(inner.substr(first + 1, second - first - 1)),
                        colourPart(inner.substr(second + 1)));
}

std::vector<std::string> splitHighlightLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Using <= keeps a final empty line: "a\n" gives "a" and "", and an empty text gives one empty
    // line, so an index plus one is the line's number.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

ParsedHighlightText parseHighlightText(std::string_view text)
{
    ParsedHighlightText out;
    const std::vector<std::string> lines = splitHighlightLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (blank(line))
            continue;
        const std::size_t eq = line.find('=');
        const std::optional<COLORREF> colour =
            eq == std::string::npos ? std::nullopt : parseHighlightPrefix(std::string_view(line).substr(0, eq));
        // Nothing after "=" means no keywords, so "RGB(1,2,3)=" is reported as malformed here.
        if (!colour || eq + 1 == line.size()) {
            out.skipped.push_back({SkippedHighlightLine::Malformed, i + 1, line});
            continue;
        }
        std::vector<std::string> dropped;
        const std::string kept = withoutZeroByteHexKeywords(std::string_view(line).substr(eq + 1), dropped);
        // Each dropped keyword gets its own report, carrying the keyword instead of the whole
        // line.
        for (std::string& keyword : dropped)
            out.skipped.push_back({SkippedHighlightLine::ZeroByteHex, i + 1, std::move(keyword)});
        const bool droppedZeroByteHex = !dropped.empty();
        HighLightInfo group;
        group.HighLightColor = *colour;
        parseKeywordList(kept, group);
        // A group without a keyword would be written back as "RGB(r,g,b)=" alone, a line that reads
        // as malformed: the line gives no group ("RGB(1,2,3)=|", or only hex keywords with 00).
        if (group.Num == 0) {
            // The zero-byte reports already explain an empty group, so the line is not reported a
            // second time as malformed.
            if (!droppedZeroByteHex)
                out.skipped.push_back({SkippedHighlightLine::Malformed, i + 1, line});
            continue;
        }
        out.groups.push_back(group);
    }
    return out;
}

NormalisedKeyword normaliseKeyword(std::string_view keyword, bool hex)
{
    // Checked before splitting: only a wholly empty keyword is Empty here, and a text keyword that
    // passes the marker check is returned unchanged.
    if (keyword.empty())
        return {NormalisedKeyword::Empty, {}};
    if (!hex) {
        // The text is read back piece by piece, and a piece that ends in the hex marker is read as
        // a hex keyword: the text cannot hold such a text keyword.
        std::vector<std::string> pieces;
        splitString(keyword, "|", pieces);
        if (std::any_of(pieces.begin(), pieces.end(),
                        [](const std::string& piece) { return piece.ends_with(kHexMarker); }))
            return {NormalisedKeyword::EndsInHexMarker, {}};
        return {NormalisedKeyword::None, std::string(keyword)};
    }
    const auto bytes = hexKeywordBytes(utf8ToGbk(keyword), kMaxAddedHexBytes);
    if (bytes.empty())
        return {NormalisedKeyword::Empty, {}};
    // A 00 byte is refused here; it is the case that parseHighlightText reports as ZeroByteHex.
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end())
        return {NormalisedKeyword::ZeroByte, {}};
    return {NormalisedKeyword::None, bytesToHex(bytes.data(), bytes.size()) + std::string(kHexMarker)};
}

std::optional<std::size_t> lineForColour(const std::vector<std::string>& lines, COLORREF colour)
{
    const std::string prefix = highlightPrefix(colour);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A line holding only the prefix is passed over, since it has no group to extend; a line
        // spelled "RGB(1, 2,3)=" is not found even though it parses to that colour.
        if (line.starts_with(prefix) && line.size() > prefix.size())
            return i;
    }
    return std::nullopt;
}

} // namespace valkyn
