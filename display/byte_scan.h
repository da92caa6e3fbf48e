#pragma once
// Finding the next byte of interest many bytes at a time: the display's layout skips runs of
// plain characters and the keyword search skips bytes (or byte pairs) that cannot begin a
// keyword. SSE2 where the target has it (every x86-64), a plain loop otherwise; both give the
// same answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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
    __m128i wanted(std::size_t j) const
    {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(wide_[j]));
    }
#endif
    bool member_[256] = {};
    alignas(16) std::uint8_t wide_[kWide][16] = {};
    std::size_t count_ = 0;
};

// A set of byte strings of one length, two or four bytes (the prefixes of keywords), looked for
// many at a time.
class PrefixSet {
public:
    explicit PrefixSet(std::size_t length = 2) : length_(length == 4 ? 4 : 2) {}

    std::size_t length() const { return length_; }
    std::size_t size() const { return list_.size(); }

    // Adds the first length() bytes at prefix.
    void add(const std::uint8_t* prefix)
    {
        const std::uint32_t key = keyOf(prefix);
        for (const std::uint32_t k : list_)
            if (k == key)
                return;
        list_.push_back(key);
        const unsigned pair = unsigned(prefix[0]) << 8 | prefix[1];
        pairs_[pair / 64] |= std::uint64_t{1} << pair % 64;
        if (list_.size() <= kWide)
            for (std::size_t t = 0; t < length_; ++t)
                std::memset(wide_[list_.size() - 1][t], prefix[t], 16);
    }
    // The prefix at bytes (length() bytes) as one key.
    std::uint32_t keyOf(const std::uint8_t* bytes) const
    {
        std::uint32_t key = 0;
        std::memcpy(&key, bytes, length_);
        return key;
    }

    // The first index i in [from, length) where a string of the set begins whole; length when
    // there is none.
    std::size_t find(const std::uint8_t* bytes, std::size_t from, std::size_t length) const
    {
        return length_ == 4 ? find<4>(bytes, from, length) : find<2>(bytes, from, length);
    }

private:
    static constexpr std::size_t kWide = 8; // compared many at a time up to this many strings

    bool containsAt(const std::uint8_t* at) const
    {
        const unsigned pair = unsigned(at[0]) << 8 | at[1];
        if ((pairs_[pair / 64] & (std::uint64_t{1} << pair % 64)) == 0)
            return false;
        if (length_ == 2)
            return true;
        const std::uint32_t key = keyOf(at);
        for (const std::uint32_t k : list_)
            if (k == key)
                return true;
        return false;
    }

    template <std::size_t N>
    std::size_t find(const std::uint8_t* bytes, std::size_t from, std::size_t length) const
    {
        std::size_t i = from;
#if defined(__SSE2__)
        const std::size_t count = list_.size();
        if (count > 0 && count <= kWide) {
            for (; i + 15 + N <= length; i += 16) {
                const auto load = [&](std::size_t t) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + t));
                };
                // The first and the last byte of each string; the places where both match are
                // then checked whole.
                const __m128i first = load(0);
                const __m128i last = load(N - 1);
                __m128i hit = _mm_setzero_si128();
                for (std::size_t j = 0; j < count; ++j)
                    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(first, wanted(j, 0)),
                                                          _mm_cmpeq_epi8(last, wanted(j, N - 1))));
                for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
                    const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
                    if (N == 2 || containsAt(bytes + at))
                        return at;
                }
            }
        }
#endif
        for (; i + N <= length; ++i)
            if (containsAt(bytes + i))
                return i;
        return length;
    }

#if defined(__SSE2__)
    __m128i wanted(std::size_t j, std::size_t t) const
    {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(wide_[j][t]));
    }
#endif
    std::size_t length_;
    std::vector<std::uint32_t> list_;
    std::uint64_t pairs_[65536 / 64] = {}; // the first two bytes of every string
    alignas(16) std::uint8_t wide_[kWide][4][16] = {};
};

} // namespace valkyn::bytescan
