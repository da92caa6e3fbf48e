#pragma once
// Maps 64-bit line numbers onto the int range of a scroll bar. Below INT_MAX lines a scroll value is
// a line; past it each value stands for `multiplier` lines, and the bar's last value always means
// the last top line, so the end of any capture stays reachable. No Qt.
#include <climits>
#include <cstdint>

namespace valkyn {

class ScrollMapping {
public:
    ScrollMapping() = default;
    // maxTop: the largest top line (line count − visible lines + 1, or 0 when all fit).
    explicit ScrollMapping(std::uint64_t maxTop)
        : maxTop_(maxTop), multiplier_(maxTop <= std::uint64_t(INT_MAX) ? 1 : (maxTop + INT_MAX - 1) / INT_MAX)
    {}

    std::uint64_t maxTop() const { return maxTop_; }
    std::uint64_t multiplier() const { return multiplier_; }
    int maxValue() const { return int(maxTop_ / multiplier_); }

    int lineToValue(std::uint64_t line) const
    {
        if (line >= maxTop_)
            return maxValue();
        return int(line / multiplier_);
    }

    std::uint64_t valueToLine(int value) const
    {
        if (value <= 0)
            return 0;
        if (value >= maxValue())
            return maxTop_;
        return std::uint64_t(value) * multiplier_;
    }

private:
    std::uint64_t maxTop_ = 0;
    std::uint64_t multiplier_ = 1;
};

} // namespace valkyn
