/*
 * Computes the machine identifier from a board serial with the SHA-1-shaped digest that the header
 * describes, and holds it in MachineUid. uidDigest pads the message into 64-byte blocks and runs
 * compressBlock on each over a five-word state. It then prints the 20 state bytes through
 * toLowerHex as 40 lower-case hexadecimal digits.
 */
#include "online/machine_uid.h"

#include <array>
#include <vector>

namespace valkyn {

std::string MachineUid;

namespace {

std::uint32_t rotateLeft(std::uint32_t value, int bits)
{
    // Called only with 1, 5 and 30, so neither shift reaches 32.
    return (value << bits) | (value >> (32 - bits));
}

// Each byte is widened with its sign before it is shifted in, so a byte of 0x80 or more after
// the first one sets every bit above it.
std::uint32_t packWord(const std::uint8_t* b)
{
    auto widen = [](std::uint8_t byte) {
        // Example: 0x41 widens to 0x00000041, and 0xC1 widens to 0xFFFFFFC1.
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
    };
    std::uint32_t word = widen(b[0]);
    word = (word << 8) | widen(b[1]);
    word = (word << 8) | widen(b[2]);
    word = (word << 8) | widen(b[3]);
    return word;
}

void compressBlock(std::array<std::uint32_t, 5>& h, const std::uint8_t* block)
{
    std::uint32_t w[80];
    for (int k = 0; k < 16; ++k)
        w[k] = packWord(block + 4 * k);
    // Each of the words 16 to 79 comes from four earlier words, rotated left by one.
    for (int t = 16; t < 80; ++t)
        w[t] = rotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t temp = rotateLeft(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

std::string uidDigest(std::string_view message)
{
    std::vector<std::uint8_t> padded(message.begin(), message.end());
    const std::uint32_t bitLength = static_cast<std::uint32_t>(message.size() * 8u);
    padded.push_back(0x80);
    // Pads to 8 bytes short of a multiple of 64, leaving room for the length. Example: a 40-byte
    // serial plus the 0x80 byte is 41 bytes, padded to 56; the 8 length bytes then make one
    // 64-byte block.
    while ((padded.size() + 8) % 64 != 0)
        padded.push_back(0);
    // The length goes lowest byte first, and four zero bytes follow as its upper half.
    for (int i = 0; i < 4; ++i)
        padded.push_back(static_cast<std::uint8_t>(bitLength >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        padded.push_back(0);

    std::array<std::uint32_t, 5> h = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (std::size_t offset = 0; offset < padded.size(); offset += 64)
        compressBlock(h, padded.data() + offset);

    std::uint8_t out[20];
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
    return toLowerHex(out, sizeof out);
}

std::string toLowerHex(const std::uint8_t* bytes, std::size_t count)
{
    // The high four bits and then the low four bits index the digits; example: 0x3A gives "3a".
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace valkyn
