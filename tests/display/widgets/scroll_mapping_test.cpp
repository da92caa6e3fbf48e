/*
 * ScrollMapping maps a top line in 0..maxTop, which may exceed the int range, onto an int
 * scroll-bar value and back. The tests check that both ends map exactly, that values round-trip so
 * the thumb never jumps, and that order is kept. The multiplier stays 1 up to INT_MAX lines and
 * first rises past it.
 */
#include "display/widgets/scroll_mapping.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

TEST(ScrollMapping, RoundTripsAndReachesTheEndAtEverySize)
{
    // The sizes cover zero, both sides of INT_MAX, several gigabytes' worth of lines and half the
    // 64-bit range.
    const std::uint64_t sizes[] = {0,
                                   1,
                                   1000,
                                   std::uint64_t(INT_MAX),
                                   std::uint64_t(INT_MAX) + 1,
                                   std::uint64_t(10) << 30,
                                   (std::uint64_t(1) << 40) + 7,
                                   UINT64_MAX / 2};
    for (std::uint64_t maxTop : sizes) {
        const ScrollMapping m(maxTop);
        EXPECT_LE(m.maxValue(), INT_MAX) << maxTop;
        EXPECT_GE(m.maxValue(), 0) << maxTop;
        EXPECT_EQ(m.valueToLine(m.maxValue()), maxTop) << "the bar's end is the last top line";
        EXPECT_EQ(m.lineToValue(maxTop), m.maxValue()) << maxTop;
        EXPECT_EQ(m.lineToValue(0), 0);
        EXPECT_EQ(m.valueToLine(0), 0u);
        // A value maps to a line that maps back to the same value: the bar never jumps.
        for (int v : {1, 2, m.maxValue() / 2, m.maxValue() - 1}) {
            // Values at 0 or the maximum are the ends checked above, and with a maximum of 0 or 1
            // some of these values fall outside the range, so both are skipped.
            if (v <= 0 || v >= m.maxValue())
                continue;
            EXPECT_EQ(m.lineToValue(m.valueToLine(v)), v) << maxTop;
        }
        // Lines keep their order on the bar.
        if (maxTop > 10) {
            EXPECT_LE(m.lineToValue(maxTop / 3), m.lineToValue(maxTop / 2)) << maxTop;
        }
    }
}

TEST(ScrollMapping, MultiplierOnlyPastIntMax)
{
    EXPECT_EQ(ScrollMapping(std::uint64_t(INT_MAX)).multiplier(), 1u);
    // One line past INT_MAX is enough to need a multiplier of 2.
    EXPECT_EQ(ScrollMapping(std::uint64_t(INT_MAX) + 1).multiplier(), 2u);
    const ScrollMapping small(500);
    EXPECT_EQ(small.lineToValue(123), 123);
    EXPECT_EQ(small.valueToLine(123), 123u);
    EXPECT_EQ(small.valueToLine(-5), 0u);
    EXPECT_EQ(small.valueToLine(9999), 500u);
}

} // namespace
} // namespace valkyn
