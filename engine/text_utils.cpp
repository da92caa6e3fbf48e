/*
 * Implements the text helpers declared in engine/text_utils.h: conversions among UTF-16, UTF-8,
 * GBK and any iconv character set, hex text, splitting, integer checks, device path parsing, speed
 * and time texts and the DPI scale. Every GBK or named-charset conversion goes through convert,
 * which runs iconv in a loop, grows the output on E2BIG, and on a character it cannot convert
 * writes a replacement and skips input by a per-encoding rule. The two GBK directions reuse one
 * descriptor per thread, reset before each conversion. UTF-8/UTF-16 work is left to the platform's
 * utf helpers.
 */
#include "engine/text_utils.h"

#include "platform/sys/utf.h"

#include "engine/time_utils.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <cwctype>

#include <iconv.h>

namespace valkyn {

namespace {

// ---- iconv ---------------------------------------------------------------------------------------

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr const char* kGbk = "CP936";

// One conversion descriptor, closed on destruction.
class Iconv {
public:
    // iconv_open gives (iconv_t)-1 when it cannot open the pair; valid() tests for that, and only
    // a valid descriptor is closed.
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (valid())
            iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }
    // iconv with null input returns the descriptor to its initial shift state, needed because
    // descriptors are reused across calls and after errors.
    void reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

// Descriptors are kept per thread: a conversion is cheap, opening one is not.
const Iconv& toGbkConverter()
{
    // A descriptor holds conversion state, so each thread opens its own on first use; it is closed
    // when the thread ends.
    thread_local Iconv cd(kGbk, kUtf16);
    return cd;
}

const Iconv& fromGbkConverter()
{
    thread_local Iconv cd(kUtf16, kGbk);
    return cd;
}

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Converts `inBytes` with `cd`; on a character it cannot convert it writes `replacement` and skips
// `skip(in, left)` input bytes.
template <typename Skip>
std::string convert(const Iconv& cd, const char* in, std::size_t inBytes, std::string_view replacement, Skip skip)
{
    std::string out;
    if (inBytes == 0)
        return out;
    // An unopenable descriptor turns any non-empty input into one replacement.
    if (!cd.valid()) {
        out.assign(replacement);
        return out;
    }
    cd.reset();
    // A first guess at the output size; E2BIG doubles it as often as needed.
    out.resize(inBytes * 2 + 16);
    std::size_t used = 0;
    char* inPtr = const_cast<char*>(in);
    std::size_t inLeft = inBytes;
    while (inLeft > 0) {
        // Pointers are retaken every pass because resize may move the buffer.
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t r = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        // iconv moves outLeft even when it stops with an error, so the bytes already written are
        // counted from it each time.
        used = out.size() - outLeft;
        if (r != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ: a character that has no place in the target; EINVAL: an incomplete one at the end.
        if (out.size() - used < replacement.size())
            out.resize(out.size() * 2);
        std::memcpy(out.data() + used, replacement.data(), replacement.size());
        used += replacement.size();
        // EINVAL (a cut-off character at the end) drops the rest of the input after one
        // replacement; EILSEQ skips what the rule says, clamped to what is left. Example: a
        // surrogate pair for a character outside GBK skips 4 bytes and gives one '?'.
        const std::size_t n = errno == EINVAL ? inLeft : std::min(inLeft, skip(inPtr, inLeft));
        inPtr += n;
        inLeft -= n;
        // Clears state left by the failed character before converting the rest.
        cd.reset();
    }
    out.resize(used);
    return out;
}

std::size_t skipUtf16(const char* p, std::size_t left)
{
    // Fewer than four bytes left cannot hold a pair, so one unit is skipped.
    if (left < 4)
        return 2;
    char16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + 2, 2);
    return isHighSurrogate(a) && isLowSurrogate(b) ? 4 : 2;
}

std::size_t skipByte(const char*, std::size_t)
{
    // A bad GBK byte skips only itself, so the next byte is tried as the start of a character.
    return 1;
}

// '?' as one UTF-16 unit in the byte order that the converter writes.
constexpr std::string_view kWideQuestionMark =
    std::endian::native == std::endian::little ? std::string_view("?\0", 2) : std::string_view("\0?", 2);

std::u16string bytesToU16(const std::string& bytes)
{
    // An odd trailing byte would be dropped by the halving.
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

template <typename Char>
void splitImpl(std::basic_string_view<Char> text, std::basic_string_view<Char> delimiters,
               std::vector<std::basic_string<Char>>& out)
{
    std::size_t start = 0;
    // The <= lets the piece after the last delimiter be handled; a trailing delimiter gives an
    // empty piece that is dropped. Example: "a, ,b" split on "," gives "a" and "b"; an empty text
    // gives nothing.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(delimiters, start);
        if (end == std::basic_string_view<Char>::npos)
            end = text.size();
        std::size_t a = start, b = end;
        // A negative char (a byte of 0x80 or more) casts to a huge value, never blank, so GBK
        // bytes are not trimmed.
        while (a < b && isBlank(static_cast<char32_t>(text[a])))
            ++a;
        while (b > a && isBlank(static_cast<char32_t>(text[b - 1])))
            --b;
        if (b > a)
            out.emplace_back(text.substr(a, b - a));
        start = end + 1;
    }
}

template <typename Char>
bool isIntegerImpl(std::basic_string_view<Char> text)
{
    if (text.empty())
        return false;
    // The sign is skipped; for a lone sign the loop does not run and the text counts as an
    // integer.
    std::size_t i = (text[0] == Char('+') || text[0] == Char('-')) ? 1 : 0;
    for (; i < text.size(); ++i)
        if (text[i] < Char('0') || text[i] > Char('9'))
            return false;
    return true;
}

} // namespace

bool isBlank(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ---- Text conversions ----------------------------------------------------------------------------

std::string wideToGbk(std::u16string_view text)
{
    // glibc's converter drops the tag characters U+E0000..U+E007F without an error instead of
    // refusing them, so they are given the default character here, as every other character
    // without a place in the code page is. As surrogate pairs: DB40 followed by DC00..DC7F.
    const auto isTag = [&text](std::size_t i) {
        // A tag character is DB40 followed by DC00..DC7F; the bound check keeps a lone DB40 at the
        // end from reading past the text.
        return text[i] == 0xDB40 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDC7F;
    };
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isTag(i))
            continue;
        // Example: "A", DB40, DC41, "B": "A" is converted, one '?' appended, start set to 3 past
        // the low unit, and "B" converted as the rest.
        const std::u16string_view piece = text.substr(start, i - start);
        out += convert(toGbkConverter(), reinterpret_cast<const char*>(piece.data()), piece.size() * 2, "?", skipUtf16);
        out += '?';
        // ++i steps onto the low unit so the loop's own ++i resumes after the pair.
        start = ++i + 1;
    }
    const std::u16string_view rest = text.substr(std::min(start, text.size()));
    out += convert(toGbkConverter(), reinterpret_cast<const char*>(rest.data()), rest.size() * 2, "?", skipUtf16);
    return out;
}

std::u16string gbkToWide(std::string_view gbk)
{
    return bytesToU16(convert(fromGbkConverter(), gbk.data(), gbk.size(), kWideQuestionMark, skipByte));
}

std::string wideToUtf8(std::u16string_view text)
{
    return sys::utf16ToUtf8(text);
}

std::u16string utf8ToWide(std::string_view text)
{
    return sys::utf8ToUtf16(text);
}

std::string gbkToUtf8(std::string_view gbk)
{
    return wideToUtf8(gbkToWide(gbk));
}

bool isValidUtf8(std::string_view text)
{
    return sys::isValidUtf8(text);
}

std::u16string utf8OrGbkToWide(std::string_view text)
{
    // ASCII text is valid UTF-8, so it always takes the UTF-8 branch.
    return isValidUtf8(text) ? utf8ToWide(text) : gbkToWide(text);
}

std::string utf8ToCharset(std::string_view utf8, const char* charset)
{
    if (!charset || !*charset)
        return std::string(utf8);
    // Opened for each call, unlike the cached GBK descriptors.
    const Iconv cd(charset, "UTF-8");
    if (!cd.valid())
        return std::string(utf8);
    auto skipUtf8 = [](const char* p, std::size_t left) -> std::size_t {
        const auto b = static_cast<unsigned char>(*p);
        // Length from the lead byte; k then counts only real continuation bytes. Example: E4 B8 41
        // gives len 3 but k 2, so one '?' replaces two bytes and 'A' is converted.
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        std::size_t k = 1;
        while (k < len && k < left && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80)
            ++k;
        return k;
    };
    return convert(cd, utf8.data(), utf8.size(), "?", skipUtf8);
}

std::size_t wideLength(std::string_view utf8)
{
    return utf8ToWide(utf8).size();
}

std::string truncateToWideLength(std::string_view utf8, std::size_t maxUnits)
{
    std::u16string w = utf8ToWide(utf8);
    // A text already short enough is returned as its input bytes, not reconverted.
    if (w.size() <= maxUnits)
        return std::string(utf8);
    std::size_t cut = maxUnits;
    // Example: 'a', 'b' and a surrogate pair with maxUnits 3: unit 3 is a high surrogate, so the
    // cut is 2 and "ab" is returned.
    if (cut > 0 && isHighSurrogate(w[cut - 1]))
        --cut; // never split a surrogate pair
    w.resize(cut);
    return wideToUtf8(w);
}

std::string utf8ToGbk(std::string_view utf8)
{
    return wideToGbk(utf8ToWide(utf8));
}

std::u16string gbkToCString(const char* gbk)
{
    if (!gbk)
        return {};
    return gbkToWide(std::string_view(gbk));
}

std::size_t wideToGbkBuffer(std::u16string_view text, char* buffer, std::size_t n)
{
    if (!buffer || n == 0)
        return 0;
    const std::string gbk = wideToGbk(text);
    const std::size_t limit = n - 1;
    std::size_t used = 0;
    while (used < gbk.size()) {
        const auto lead = static_cast<unsigned char>(gbk[used]);
        // A lead byte 0x81..0xFE starts a two-byte character unless it is the last byte. Example:
        // n 4, "A" then two two-byte characters: limit 3, 1 + 2 fits, the next 2 would make 5, so
        // 3 bytes are written.
        const std::size_t len = (lead >= 0x81 && lead <= 0xFE && used + 1 < gbk.size()) ? 2 : 1;
        if (used + len > limit)
            break;
        used += len;
    }
    std::memcpy(buffer, gbk.data(), used);
    buffer[used] = '\0';
    return used;
}

std::u16string toLowerCase(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out)
        if (c < 0xD800 || c > 0xDFFF)
            c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// ---- Hexadecimal ---------------------------------------------------------------------------------

void bytesToHex(const std::uint8_t* bytes, std::size_t count, char* text, std::size_t size)
{
    if (!text || size == 0)
        return;
    // strnlen finds the existing end; when size bytes hold no terminator, the last byte is made
    // one and nothing is appended.
    std::size_t len = strnlen(text, size);
    if (len == size) { // not terminated: keep it terminated
        text[size - 1] = '\0';
        return;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count && bytes; ++i) {
        // Room is needed for two digits and the terminator.
        if (len + 2 > size - 1)
            break;
        text[len++] = kDigits[bytes[i] >> 4];
        text[len++] = kDigits[bytes[i] & 0x0F];
        text[len] = '\0';
    }
}

std::string bytesToHex(const std::uint8_t* bytes, std::size_t count)
{
    // Zero-filled, so the text starts empty; the resize drops the terminator, and count 0 gives
    // "".
    std::string out(count * 2 + 1, '\0');
    bytesToHex(bytes, count, out.data(), out.size());
    out.resize(count * 2);
    return out;
}

bool hexToBytes(const char* text, std::uint8_t* out, int n)
{
    if (!text)
        return false;
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        if (*p == '\0')
            return false; // the text ends before this byte begins
        const int hi = hexDigitValue(p[0]);
        if (hi < 0)
            return false;
        // Example: "ABC" with n 2 gives AB then 0C.
        if (p[1] == '\0') { // a lone last digit is the low half
            out[i] = static_cast<std::uint8_t>(hi);
            ++p;
            continue;
        }
        const int lo = hexDigitValue(p[1]);
        if (lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
        p += 2;
    }
    return true;
}

// ---- Lists and numbers ---------------------------------------------------------------------------

void splitString(std::u16string_view text, std::u16string_view delimiters, std::vector<std::u16string>& out)
{
    splitImpl(text, delimiters, out);
}

void splitString(std::string_view text, std::string_view delimiters, std::vector<std::string>& out)
{
    splitImpl(text, delimiters, out);
}

bool isInteger(std::u16string_view text)
{
    return isIntegerImpl(text);
}
bool isInteger(std::string_view text)
{
    return isIntegerImpl(text);
}

// ---- Device ids ----------------------------------------------------------------------------------

namespace {

// Four hexadecimal digits at `at`.
bool fourHexAt(std::u16string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return false;
    for (std::size_t i = at; i < at + 4; ++i)
        if (text[i] >= 0x80 || hexDigitValue(static_cast<char>(text[i])) < 0)
            return false;
    return true;
}

} // namespace

// The leftmost match of VID_(4 hex)&PID_(4 hex)<sep>([^<sep>]+) (followed by <sep> in the interface
// form), found by a plain scan: a regular expression engine recurses once per character of the
// instance part, and an id of some ten thousand characters would overflow the stack.
DevicePathParts parseDevicePath(std::u16string_view path, bool interfacePath)
{
    const char16_t sep = interfacePath ? u'#' : u'\\';
    DevicePathParts parts;
    // Every occurrence of VID_ is tried in order, so the first full match wins.
    for (std::size_t at = path.find(u"VID_"); at != std::u16string_view::npos; at = path.find(u"VID_", at + 1)) {
        const std::size_t vid = at + 4;
        // Past the four vendor digits and the five characters "&PID_".
        const std::size_t pid = vid + 4 + 5; // "&PID_"
        if (!fourHexAt(path, vid) || path.substr(vid + 4, 5) != u"&PID_" || !fourHexAt(path, pid))
            continue;
        const std::size_t begin = pid + 4 + 1;
        // begin past the end means nothing follows the product digits.
        if (begin > path.size() || path[begin - 1] != sep)
            continue;
        std::size_t end = path.find(sep, begin);
        if (end == std::u16string_view::npos)
            end = path.size();
        // The instance may not be empty, and the interface form needs a closing '#'. Example:
        // instance form of USB\VID_046D&PID_C52B\6&1A2B gives 046D, C52B and 6&1A2B.
        if (end == begin || (interfacePath && end == path.size()))
            continue;
        parts.vendorId = std::u16string(path.substr(vid, 4));
        parts.productId = std::u16string(path.substr(pid, 4));
        parts.instance = std::u16string(path.substr(begin, end - begin));
        return parts;
    }
    return parts;
}

// ---- Speed and time texts ------------------------------------------------------------------------

std::u16string formatSpeed(double bytesPerSecond)
{
    std::string s;
    if (bytesPerSecond < 1024.0)
        s = fmt::format("{:.1f}B/s", bytesPerSecond);
    else if (bytesPerSecond < 1048576.0)
        s = fmt::format("{:.1f}KB/s", bytesPerSecond / 1024.0);
    else
        s = fmt::format("{:.1f}MB/s", bytesPerSecond / 1048576.0);
    return utf8ToWide(s);
}

std::u16string makeCaptureTimestamp()
{
    // The year is not part of the text.
    const LocalTime t = localNow();
    return utf8ToWide(
        fmt::format("_{:02}{:02}{:02}{:02}{:02}{:03}", t.month, t.day, t.hour, t.minute, t.second, t.millisecond));
}

// ---- Screen --------------------------------------------------------------------------------------

double GetDpiScale(int dpiX, int dpiY)
{
    // Summed as long long so two large values cannot overflow int.
    const int mean = static_cast<int>((static_cast<long long>(dpiX) + dpiY) / 2);
    // Integer division truncates toward zero: 120 dpi gives 1 step, 1.25; 143 still 1.25; 144
    // gives 1.5; 80 gives 0 steps, 1.0; 72 gives -1, 0.75, raised to 1.0.
    const double scale = 1.0 + 0.25 * ((mean - 96) / 24);
    return scale < 1.0 ? 1.0 : scale;
}

int hexDigitValue(char c)
{
    // ASCII digits only; any other char, including bytes of 0x80 or more, gives -1.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace valkyn
