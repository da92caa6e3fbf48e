#pragma once
// UTF-16 <-> UTF-8. Unpaired surrogates and malformed or overlong UTF-8 become U+FFFD, so any
// input converts and nothing past it is read.
#include <string>
#include <string_view>

namespace valkyn::sys {

std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);
// Whether the bytes are well-formed UTF-8: what utf8ToUtf16 converts without a U+FFFD of its own.
bool isValidUtf8(std::string_view text);

} // namespace valkyn::sys
