#pragma once
// Finding the next byte of interest many bytes at a time: the display's layout skips runs of
// plain characters and the keyword search skips bytes (or byte pairs) that cannot begin a
// keyword. SSE2 where the target has it (every x86-64), a plain loop otherwise; both give the
// same answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// A set of bytes, looked for many at a time.
class ByteSet {
public:
    void add(std::uint8_t b)
    {
        if (member_[b])
            return;
        member_[b] = true;
        if (count_ < kWide)
            std::memset(wide_[count_], b, sizeof wide_[count_]);
        ++count_;
    }
    bool contains(std::uint8_t b) const { return member_[b]; }
    bool empty() const { return count_ == 0; }

    // The first index in [from, length) whose byte is in the set; length when none is.
    std::size_t find(const std::uint8_t* bytes, std::size_t from, std::size_t length) const
    {
        std::size_t i = from;
#if defined(__SSE2__)
        if (count_ > 0 && count_ <= kWide) {
            for (; i + 16 <= length; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
                __m128i hit = _mm_cmpeq_epi8(v, wanted(0));
                for (std::size_t j = 1; j < count_; ++j)
                    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, wanted(j)));
                if (const int mask = _mm_movemask_epi8(hit); mask != 0)
                    return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            }
        }
#endif
        while (i < length && !member_[bytes[i]])
            ++i;
        return i;
    }

private:
    static constexpr std::size_t kWide = 8; // compared many at a time up to this many bytes
#if defined(__SSE2__)
    __m128i wanted(std::size_t j) const { return _mm_load_si128(reinterpret_cast<const __m128i*>(wide_[j])); }
#endif
    bool member_[256] = {};
    alignas(16) std::uint8_t wide_[kWide][16] = {};
    std::size_t count_ = 0;
};

// A set of byte pairs, looked for many at a time.
class PairSet {
public:
    void add(std::uint8_t first, std::uint8_t second)
    {
        const unsigned key = unsigned(first) << 8 | second;
        if (member_[key / 64] & (std::uint64_t{1} << key % 64))
            return;
        member_[key / 64] |= std::uint64_t{1} << key % 64;
        firsts_.add(first);
        if (count_ < kWide) {
            std::memset(wide_[count_][0], first, 16);
            std::memset(wide_[count_][1], second, 16);
        }
        ++count_;
    }
    bool contains(std::uint8_t first, std::uint8_t second) const
    {
        const unsigned key = unsigned(first) << 8 | second;
        return (member_[key / 64] & (std::uint64_t{1} << key % 64)) != 0;
    }

    // The first index i in [from, length) where bytes i and i + 1 are a pair of the set, or where
    // the last byte could begin one; length when there is none.
    std::size_t find(const std::uint8_t* bytes, std::size_t from, std::size_t length) const
    {
        std::size_t i = from;
#if defined(__SSE2__)
        if (count_ > 0 && count_ <= kWide) {
            for (; i + 17 <= length; i += 16) {
                const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
                const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
                __m128i hit = _mm_setzero_si128();
                for (std::size_t j = 0; j < count_; ++j)
                    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, wanted(j, 0)), _mm_cmpeq_epi8(v1, wanted(j, 1))));
                if (const int mask = _mm_movemask_epi8(hit); mask != 0)
                    return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            }
        }
#endif
        for (; i + 1 < length; ++i)
            if (contains(bytes[i], bytes[i + 1]))
                return i;
        return i < length && !firsts_.contains(bytes[i]) ? length : i;
    }

private:
    static constexpr std::size_t kWide = 8;
#if defined(__SSE2__)
    __m128i wanted(std::size_t j, int half) const
    {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(wide_[j][half]));
    }
#endif
    std::uint64_t member_[65536 / 64] = {};
    ByteSet firsts_;
    alignas(16) std::uint8_t wide_[kWide][2][16] = {};
    std::size_t count_ = 0;
};

} // namespace valkyn::bytescan
