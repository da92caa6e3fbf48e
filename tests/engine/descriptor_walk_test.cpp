// The configuration-descriptor walk: well-formed trees, the three ways a walk ends, descriptors of a
// wrong length or in the wrong place, and malformed bytes that must never make it read out of bounds.
#include "engine/usb_descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace valkyn::DEVINFO {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 9-byte configuration descriptor of type 2. The total length goes little-endian into
// bytes 2 and 3, so a total of 0x0120 becomes 0x20, 0x01; join normally overwrites it with the
// real size.
Bytes config(std::uint16_t total, std::uint8_t interfaces, std::uint8_t value = 1)
{
    return {
        9,    2, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8), interfaces, value, 0,
        0x80, 50};
}
// Builds a 9-byte interface descriptor of type 4 with class byte 0xFF. The endpoint count is only
// a claim: the walk counts the endpoint descriptors that actually follow.
Bytes interface(std::uint8_t number, std::uint8_t endpoints, std::uint8_t alt = 0)
{
    return {9, 4, number, alt, endpoints, 0xFF, 0, 0, 0};
}
// Builds a 7-byte endpoint descriptor of type 5 with wMaxPacketSize split low byte first. For
// example, 0x1440 becomes 0x40, 0x14, which is what the raw-bytes check in the first test expects.
Bytes endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket, std::uint8_t interval = 0)
{
    return {7,
            5,
            address,
            attributes,
            static_cast<std::uint8_t>(maxPacket & 0xFF),
            static_cast<std::uint8_t>(maxPacket >> 8),
            interval};
}
// Builds an 8-byte association descriptor of type 11 that names a first interface and a count of
// interfaces.
Bytes association(std::uint8_t first, std::uint8_t count)
{
    return {8, 11, first, count, 0xFF, 0, 0, 0};
}

// Joins descriptors and writes the real total length into the first (configuration) descriptor.
Bytes join(std::initializer_list<Bytes> parts, bool fixTotal = true)
{
    // Concatenates the parts in order, so a part's position in the list is its position in the
    // walk.
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    // The size check keeps bytes 2 and 3 from being written when there are fewer than 4 bytes.
    // With fixTotal false, whatever leads the buffer keeps its own bytes, which matters when an
    // interface comes first. For example, config + interface + endpoint = 9+9+7 = 25 gives 25, 0.
    if (fixTotal && out.size() >= 4) {
        out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
        out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    }
    return out;
}

// Counts summed over all configurations. The defaulted equality lets the table compare a whole
// tree in one expectation.
struct Shape {
    std::size_t configs = 0, interfaces = 0, endpoints = 0, associations = 0;
    bool operator==(const Shape&) const = default;
};
// Adds associations and interfaces per configuration and endpoints per interface. An endpoint the
// walk dropped therefore never shows up in any count.
Shape shapeOf(const UsbDeviceDescriptorEx& d)
{
    Shape s;
    s.configs = d.configs.size();
    for (const auto& c : d.configs) {
        s.associations += c.associations.size();
        s.interfaces += c.interfaces.size();
        for (const auto& i : c.interfaces)
            s.endpoints += i.endpoints.size();
    }
    return s;
}

// 9+8+9+7+9+7+7 = 56 bytes in one configuration, with one association spanning both interfaces.
TEST(DescriptorWalk, KeepsTheTreeAndTheExactBytes)
{
    const Bytes bytes = join({config(0, 2), association(0, 2), interface(0, 1), endpoint(0x81, 2, 512), interface(1, 2),
                              endpoint(0x02, 3, 0x1440, 1), endpoint(0x83, 3, 64, 4)});
    const auto d = parseConfigDescriptor(bytes);
    ASSERT_EQ(d.configs.size(), 1u);
    const auto& c = d.configs[0];
    EXPECT_EQ(c.descriptor.wTotalLength(), bytes.size());
    EXPECT_EQ(c.descriptor.bConfigurationValue(), 1);
    ASSERT_EQ(c.associations.size(), 1u);
    EXPECT_EQ(c.associations[0].bFirstInterface(), 0);
    EXPECT_EQ(c.associations[0].bInterfaceCount(), 2);
    ASSERT_EQ(c.interfaces.size(), 2u);
    ASSERT_EQ(c.interfaces[0].endpoints.size(), 1u);
    EXPECT_EQ(c.interfaces[0].endpoints[0].bEndpointAddress(), 0x81);
    ASSERT_EQ(c.interfaces[1].endpoints.size(), 2u);
    // High-bandwidth bits of wMaxPacketSize stay as sent.
    EXPECT_EQ(c.interfaces[1].endpoints[0].wMaxPacketSize(), 0x1440);
    // The stored bytes stay in wire order, so the max packet size appears as 0x40, 0x14 and not as
    // one swapped 16-bit value.
    EXPECT_EQ(c.interfaces[1].endpoints[0].bytes, (std::array<std::uint8_t, 7>{7, 5, 0x02, 3, 0x40, 0x14, 1}));
    EXPECT_EQ(c.interfaces[1].endpoints[1].bInterval(), 4);
}

struct WalkCase {
    const char* name;
    Bytes bytes;
    Shape expected;
    // Compared with the number of times the callback given to parseConfigDescriptor was invoked.
    int traces; // wrong-length descriptors reported
};

class DescriptorWalkCases : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DescriptorWalkCases, GivesTheExpectedShape)
{
    const WalkCase& c = GetParam();
    int traces = 0;
    // Each invocation must carry a non-null file and a positive line. The counter is captured by
    // reference so the check after the call sees the total.
    const auto d = parseConfigDescriptor(c.bytes, [&traces](const char* file, int line) {
        EXPECT_NE(file, nullptr);
        EXPECT_GT(line, 0);
        ++traces;
    });
    EXPECT_EQ(shapeOf(d), c.expected) << c.name;
    EXPECT_EQ(traces, c.traces) << c.name;
}

// 9+9+7+7 = 32 bytes; removing 3 leaves 29, with 4 bytes of the second endpoint.
Bytes truncatedLast()
{
    // The last endpoint claims 7 bytes, but only 4 of them are there (total length says so too).
    Bytes b = join({config(0, 1), interface(0, 2), endpoint(0x81, 2, 512), endpoint(0x02, 2, 512)});
    b.erase(b.end() - 3, b.end());
    // Only the low byte is rewritten, because join already put 0 in byte 3 for a size under 256.
    b[2] = static_cast<std::uint8_t>(b.size());
    return b;
}

Bytes totalShorterThanBytes()
{
    // wTotalLength stops before the second endpoint: the walk must not look at it.
    Bytes b = join({config(0, 1), interface(0, 2), endpoint(0x81, 2, 512), endpoint(0x02, 2, 512)});
    // The buffer is 32 bytes but the total says 25, so the second endpoint lies past the total
    // even though its bytes are present.
    b[2] = static_cast<std::uint8_t>(b.size() - 7);
    return b;
}

Bytes totalLongerThanBytes()
{
    Bytes b = join({config(0, 1), interface(0, 1), endpoint(0x81, 2, 512)});
    // A total of 0x7FFF against 25 real bytes; the expected shape still holds the endpoint, so the
    // bytes, not the total, bound the walk.
    b[2] = 0xFF;
    b[3] = 0x7F;
    return b;
}

Bytes zeroLengthInTheMiddle()
{
    // The zero-length descriptor sits at offset 25. Since the walk ends there, the endpoint after
    // it is not counted, giving one endpoint, not two.
    Bytes b = join(
        {config(0, 1), interface(0, 2), endpoint(0x81, 2, 512), Bytes{0, 5, 0, 0, 0, 0, 0}, endpoint(0x02, 2, 512)});
    return b;
}

// Each entry gives bytes, the expected counts of configurations, interfaces, endpoints and
// associations, and a report count. The wrong-lengths entry adds six odd descriptors yet expects
// five reports. Test names use the index because the descriptive names contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, DescriptorWalkCases,
    ::testing::Values(
        WalkCase{"empty", {}, {}, 0}, WalkCase{"one byte", {9}, {}, 0},
        WalkCase{"config only", join({config(0, 0)}), {1, 0, 0, 0}, 0},
        WalkCase{"truncated last descriptor ends the walk before it", truncatedLast(), {1, 1, 1, 0}, 0},
        WalkCase{"total length ends the walk", totalShorterThanBytes(), {1, 1, 1, 0}, 0},
        WalkCase{"total length beyond the bytes is bounded by the bytes", totalLongerThanBytes(), {1, 1, 1, 0}, 0},
        WalkCase{"zero length ends the walk", zeroLengthInTheMiddle(), {1, 1, 1, 0}, 0},
        WalkCase{"interface before any configuration is passed over",
                 join({interface(0, 1), endpoint(0x81, 2, 512), config(0, 1), interface(1, 0)}, false),
                 {1, 1, 0, 0},
                 0},
        WalkCase{"endpoint before any interface is passed over",
                 join({config(0, 1), endpoint(0x81, 2, 512), interface(0, 1), endpoint(0x02, 2, 512)}),
                 {1, 1, 1, 0},
                 0},
        WalkCase{"endpoint of a new configuration before its interfaces is passed over",
                 join({config(0, 1), interface(0, 1), config(0, 1, 2), endpoint(0x81, 2, 512)}),
                 {2, 1, 0, 0},
                 0},
        WalkCase{"wrong lengths of known types are reported and passed over",
                 join({config(0, 1), Bytes{8, 4, 0, 0, 1, 0, 0, 0}, interface(0, 1), Bytes{6, 5, 0x81, 2, 0, 2},
                       endpoint(0x81, 2, 512), Bytes{9, 6, 0, 2, 0, 0, 0, 64, 1}, Bytes{10, 6, 0, 2, 0, 0, 0, 64, 1, 0},
                       Bytes{8, 7, 0, 0, 0, 0, 0, 0}, Bytes{3, 2, 0}}),
                 {1, 1, 1, 0},
                 5},
        WalkCase{
            "unknown and class-specific descriptors are passed over",
            join({config(0, 1), interface(0, 1), Bytes{5, 0x24, 0, 0x10, 1}, Bytes{2, 0x30}, endpoint(0x81, 2, 512)}),
            {1, 1, 1, 0},
            0},
        WalkCase{"association shorter than 8 bytes is not kept",
                 join({config(0, 2), Bytes{4, 11, 0, 2}, association(0, 2), interface(0, 0), interface(1, 0)}),
                 {1, 2, 0, 1},
                 0},
        WalkCase{"a longer association keeps its first 8 bytes",
                 join({config(0, 2), Bytes{10, 11, 0, 2, 0xFF, 0, 0, 0, 0xAA, 0xBB}, interface(0, 0)}),
                 {1, 1, 0, 1},
                 0},
        WalkCase{
            "one-byte descriptor is stepped over", join({config(0, 1), Bytes{1}, interface(0, 0)}), {1, 1, 0, 0}, 0},
        WalkCase{"two configurations",
                 join({config(0, 1), interface(0, 1), endpoint(0x81, 2, 64), config(0, 1, 2), interface(0, 1),
                       endpoint(0x81, 2, 512)}),
                 {2, 2, 2, 0},
                 0}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return "case" + std::to_string(info.index); });

// Malformed bytes from a device never crash the walk: random buffers and every truncation and
// single-byte corruption of a real descriptor. Run under ASan/UBSan these catch any out-of-bounds read.
TEST(DescriptorWalk, MalformedInputNeverCrashes)
{
    // The same 56-byte layout as the first test, used as the base for cutting and corrupting.
    const Bytes good = join({config(0, 2), association(0, 2), interface(0, 1), endpoint(0x81, 2, 512), interface(1, 2),
                             endpoint(0x02, 3, 64, 1), endpoint(0x83, 3, 64, 1)});
    std::size_t totalEndpoints = 0;
    // Every prefix from 0 to 56 bytes is tried while byte 2 still claims 56. The endpoint sum only
    // shows that some cuts leave endpoints behind.
    for (std::size_t cut = 0; cut <= good.size(); ++cut) {
        const Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto d = parseConfigDescriptor(b, [](const char*, int) {});
        totalEndpoints += shapeOf(d).endpoints;
    }
    EXPECT_GT(totalEndpoints, 0u);

    // 56 positions times 7 values gives 392 corrupted buffers, each hitting a length, type or
    // count byte somewhere.
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (int value : {0, 1, 2, 7, 9, 0x7F, 0xFF}) {
            Bytes b = good;
            b[at] = static_cast<std::uint8_t>(value);
            // Each kept item needs at least its fixed size in bytes (9, 9, 7 or 8), so their sum
            // cannot exceed the buffer. This call passes no callback.
            const Shape s = shapeOf(parseConfigDescriptor(b));
            EXPECT_LE(s.configs * 9 + s.interfaces * 9 + s.endpoints * 7 + s.associations * 8, b.size());
        }
    }

    // A fixed seed makes the 2000 random buffers of 0 to 300 bytes the same on every run.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 300);
    for (int round = 0; round < 2000; ++round) {
        Bytes b(static_cast<std::size_t>(len(rng)));
        for (auto& x : b)
            x = static_cast<std::uint8_t>(byte(rng));
        // Bias towards plausible type bytes so the dispatch is exercised.
        for (std::size_t i = 1; i < b.size(); i += 7)
            b[i] = static_cast<std::uint8_t>(byte(rng) % 12);
        const auto d = parseConfigDescriptor(b, [](const char*, int) {});
        const Shape s = shapeOf(d);
        EXPECT_LE(s.configs * 9 + s.interfaces * 9 + s.endpoints * 7 + s.associations * 8, b.size());
    }
}

} // namespace
} // namespace valkyn::DEVINFO
