#pragma once
// Finding the next byte of interest many bytes at a time: the display's layout skips runs of
// plain characters and the keyword search skips bytes that cannot begin a keyword. SSE2 where the
// target has it (every x86-64), a plain loop otherwise; both give the same answer.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace valkyn::bytescan {

// The first index in [from, length) whose byte lies outside [low, high]; length when none does.
inline std::size_t findOutside(const std::uint8_t* bytes, std::size_t from, std::size_t length, std::uint8_t low,
                               std::uint8_t high)
{
    std::size_t i = from;
#if defined(__SSE2__)
    // Signed compares on bytes shifted by 0x80 order them as unsigned bytes.
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i below = _mm_set1_epi8(static_cast<char>((low ^ 0x80) - 1));
    const __m128i above = _mm_set1_epi8(static_cast<char>((high ^ 0x80) + 1));
    if (low > 0 && high < 0xFF) {
        for (; i + 16 <= length; i += 16) {
            const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), flip);
            const __m128i inside = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
            const int outside = ~_mm_movemask_epi8(inside) & 0xFFFF;
            if (outside != 0)
                return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(outside)));
        }
    }
#endif
    while (i < length && bytes[i] >= low && bytes[i] <= high)
        ++i;
    return i;
}

// The first index in [from, length) whose byte is marked in member (256 entries); length when
// none is. The count marked bytes, listed in some (count entries), let up to eight of them be
// compared many at a time.
inline std::size_t findMember(const std::uint8_t* bytes, std::size_t from, std::size_t length, const bool* member,
                              const std::uint8_t* some, std::size_t count)
{
    std::size_t i = from;
#if defined(__SSE2__)
    if (count > 0 && count <= 8) {
        __m128i wanted[8];
        for (std::size_t j = 0; j < 8; ++j)
            wanted[j] = _mm_set1_epi8(static_cast<char>(some[j < count ? j : 0]));
        for (; i + 16 <= length; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            __m128i hit = _mm_cmpeq_epi8(v, wanted[0]);
            for (std::size_t j = 1; j < count; ++j)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, wanted[j]));
            if (const int mask = _mm_movemask_epi8(hit); mask != 0)
                return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#else
    (void)some;
    (void)count;
#endif
    while (i < length && !member[bytes[i]])
        ++i;
    return i;
}

} // namespace valkyn::bytescan
