#pragma once
// Text, hexadecimal and time utilities shared by every part of the program.
//
// Wide text is UTF-16 (std::u16string); byte text is std::string. GBK means code page 936.
// None of the conversions fails: an empty input gives an empty output, characters that GBK cannot
// represent become '?', and malformed input becomes '?' (GBK) or U+FFFD (UTF-8/UTF-16).
//
// Formats use fmt's "{}" syntax on UTF-8 format texts; numbers are always written in the C locale.
// Arguments that are wide texts (std::u16string, std::u16string_view, const char16_t*) may be passed
// directly: they are converted to UTF-8 first. A format chosen at run time goes through
// fmt::runtime(text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace valkyn {

// ---- Text conversions ----------------------------------------------------------------------------

std::string wideToGbk(std::u16string_view text);
std::string wideToUtf8(std::u16string_view text);
std::u16string utf8ToWide(std::string_view text);
std::u16string gbkToWide(std::string_view gbk);
// Converts through UTF-16.
std::string gbkToUtf8(std::string_view gbk);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);
// The text read as UTF-8 when it is valid UTF-8, otherwise as GBK: a text of a file that may have
// been written in either (profile files written on a Chinese Windows system hold GBK).
std::u16string utf8OrGbkToWide(std::string_view text);
std::string utf8ToGbk(std::string_view utf8);
// UTF-8 into any character set iconv knows ("CP936", "ISO-8859-1", ...); characters it cannot hold
// become '?'. An unknown or empty character set gives the UTF-8 text unchanged.
std::string utf8ToCharset(std::string_view utf8, const char* charset);
// Length of a UTF-8 text in UTF-16 units, and the text cut to at most that many units (a surrogate
// pair is never split): what "at most n wide characters" means for a UTF-8 text.
std::size_t wideLength(std::string_view utf8);
std::string truncateToWideLength(std::string_view utf8, std::size_t maxUnits);
// Zero-terminated GBK bytes; a null pointer gives an empty text.
std::u16string gbkToCString(const char* gbk);

// Writes the GBK form of `text` into `buffer` of size n, cut to at most n - 1 bytes at a character
// boundary (a two-byte character is never split) and always zero-terminated. n == 0 writes nothing.
// Returns the number of bytes written before the terminator.
std::size_t wideToGbkBuffer(std::u16string_view text, char* buffer, std::size_t n);

// Lowers every character one by one (towlower).
std::u16string toLowerCase(std::u16string_view text);

// ---- Hexadecimal ---------------------------------------------------------------------------------

// Appends two upper-case digits per byte to the zero-terminated text already in `text` (buffer of
// `size` chars). Stops when the next pair no longer fits; the buffer always stays zero-terminated.
void bytesToHex(const std::uint8_t* bytes, std::size_t count, char* text, std::size_t size);
// The same into a string of its own.
std::string bytesToHex(const std::uint8_t* bytes, std::size_t count);

// Fills exactly n bytes from the zero-terminated hex text, two digits per byte (0-9, a-f, A-F), the
// first digit the high half. When the second digit of a pair is the terminating zero, the lone digit
// is the low half of that byte. False on a null text, on any other character, or when the text ends
// before the digits of the n-th byte begin; bytes already written stay written. n <= 0: true.
bool hexToBytes(const char* text, std::uint8_t* out, int n);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
int hexDigitValue(char c);

// ---- Lists and numbers ---------------------------------------------------------------------------

// The white space that splitString trims: blank, tab, line feed, vertical tab, form feed, carriage
// return. (In GBK none of them is ever the second byte of a character.)
bool isBlank(char32_t c);

// Appends the pieces of `text` between any of the `delimiters`, each trimmed of white space at both
// ends; empty pieces (also after trimming) are dropped.
void splitString(std::u16string_view text, std::u16string_view delimiters, std::vector<std::u16string>& out);
void splitString(std::string_view text, std::string_view delimiters, std::vector<std::string>& out);

// True for a non-empty text of an optional leading '+' or '-' followed only by 0-9 (a lone sign
// counts). No white space.
bool isInteger(std::u16string_view text);
bool isInteger(std::string_view text);

// ---- Device ids ----------------------------------------------------------------------------------

struct DevicePathParts {
    std::u16string vendorId;  // four hex digits, in the case of the input
    std::u16string productId; // four hex digits, in the case of the input
    std::u16string instance;
    bool operator==(const DevicePathParts&) const = default;
};

// Interface form (interfacePath true): first match of VID_(4 hex)&PID_(4 hex)#([^#]+)#
// Instance-id form: first match of VID_(4 hex)&PID_(4 hex)\([^\]+)
// Case-sensitive; no match gives three empty texts.
DevicePathParts parseDevicePath(std::u16string_view path, bool interfacePath);

// ---- Speed and time texts ------------------------------------------------------------------------

// "%.1fB/s" below 1024, "%.1fKB/s" of value/1024 below 1048576, else "%.1fMB/s" of value/1048576.
std::u16string formatSpeed(double bytesPerSecond);

// "_" + local "%m%d%H%M%S" + three digits of milliseconds, from one reading of the clock
// (engine/time_utils.h).
std::u16string makeCaptureTimestamp();

// ---- Formatting ----------------------------------------------------------------------------------

namespace detail {

template <typename T>
inline constexpr bool isWideText = std::is_same_v<T, std::u16string> || std::is_same_v<T, std::u16string_view> ||
                                   std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*> ||
                                   (std::is_array_v<T> &&
                                    std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char16_t>);

template <typename A>
using FmtArg = std::conditional_t<isWideText<std::remove_cvref_t<A>>, std::string, A>;

template <typename A>
decltype(auto) fmtArg(A&& a)
{
    if constexpr (isWideText<std::remove_cvref_t<A>>)
        return wideToUtf8(std::u16string_view(a));
    else
        return std::forward<A>(a);
}

// Formats; a format that does not match its arguments (possible only with fmt::runtime) gives
// nullopt-like empty result and sets ok to false.
template <typename... A>
std::string formatUtf8(bool& ok, fmt::format_string<FmtArg<A>...> format, A&&... args)
{
    ok = true;
    try {
        return fmt::format(format, fmtArg(std::forward<A>(args))...);
    } catch (const std::exception&) {
        ok = false;
        return {};
    }
}

} // namespace detail

// fmt-style formatting into a wide text of the right size; a failing format gives an empty text.
template <typename... A>
std::u16string formatString(fmt::format_string<detail::FmtArg<A>...> format, A&&... args)
{
    bool ok = true;
    std::string s = detail::formatUtf8<A...>(ok, format, std::forward<A>(args)...);
    return ok ? utf8ToWide(s) : std::u16string();
}

// ---- Screen --------------------------------------------------------------------------------------

// From the screen's horizontal and vertical logical dots per inch (the Qt layer reads them):
// 1 + 0.25 * ((truncated mean - 96) / 24, truncated toward zero), never below 1.
double GetDpiScale(int dpiX, int dpiY);

} // namespace valkyn
