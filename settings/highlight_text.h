#pragma once
// The keyword-highlight groups as the display settings page edits them: one text line per group,
// "RGB(r,g,b)=" followed by the group's keywords joined by "|" (a hex keyword as upper-case digit
// pairs followed by "(HEX)"). Texts are UTF-8; lines are separated by "\n" (a "\r" before it is
// ignored).
#include "settings/setting_info.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

// "RGB(%d,%d,%d)=" of the colour's red, green and blue parts.
std::string highlightPrefix(COLORREF colour);
// The group's line, without a line break.
std::string highlightLine(const HighLightInfo& group);

// The colour of a line's part before its first "=": "RGB(" r "," g "," b ")" with each part read as
// a profile integer and kept to 0..255; none when the part has another form or lacks two commas.
std::optional<COLORREF> parseHighlightPrefix(std::string_view head);

struct SkippedHighlightLine {
    enum Reason {
        Malformed,   // not "RGB(r,g,b)=" followed by at least one keyword: the line gives no group
        ZeroByteHex, // a hex keyword holding a 00 byte, which its zero-terminated slot would cut
    } reason;
    std::size_t line; // 1-based
    std::string text; // the whole line, or the dropped keyword
};

struct ParsedHighlightText {
    std::vector<HighLightInfo> groups;
    std::vector<SkippedHighlightLine> skipped;
};

// Every non-blank line, the last one too, gives a group unless it is malformed or keeps no keyword;
// a malformed line and a hex keyword with a 00 byte are left out and reported, the rest is kept.
ParsedHighlightText parseHighlightText(std::string_view text);

// A keyword to add, as it is written into the text. A hex keyword is read as digit pairs (at most
// 99 bytes) and written back as upper-case pairs followed by "(HEX)". A text keyword that ends in
// "(HEX)" (after trimming, or a part of it before a "|") would be read back as a hex keyword.
struct NormalisedKeyword {
    enum Error { None, Empty, ZeroByte, EndsInHexMarker } error = None;
    std::string text;
};
NormalisedKeyword normaliseKeyword(std::string_view keyword, bool hex);

// The line that a keyword of this colour extends: the first group line that begins with the
// colour's prefix; none when the keyword starts a line of its own.
std::optional<std::size_t> lineForColour(const std::vector<std::string>& lines, COLORREF colour);

std::vector<std::string> splitHighlightLines(std::string_view text);

} // namespace valkyn
