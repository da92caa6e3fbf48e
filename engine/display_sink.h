#pragma once
// Where the engines' consumer tasks hand the blocks they show. The large-data display control
// implements it; tests use a recording sink. Called from worker threads: an implementation
// serialises calls itself and never touches a widget from them.
#include <cstdint>

namespace valkyn {

class DisplaySink {
public:
    virtual ~DisplaySink() = default;
    virtual void AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received) = 0;
};

} // namespace valkyn
