#pragma once
// What ended a driver call that failed, for a run that calls the driver over and over (an
// engine's loop, a flow's task).
//
// Stop: the run's own stop cancelled it (nothing to tell; the run ends). Outside: a cancellation
// that the run did not ask for (a reset of the device or the endpoint, a switch-off of the
// buffering, another window's stop of the endpoint): no failure of the run, which goes on after
// a short pause, so that it never spins on calls that end at once. Failure: anything else; a
// handle that is gone fails this way, so a run never goes round on it.
#include <cerrno>
#include <cstdint>

namespace valkyn {

enum class CallEnd { Failure, Stop, Outside };

// `error`: the call's errno-style result; `stopped`: whether the run's stop has been asked for.
inline CallEnd callEndOf(int error, bool stopped)
{
    if (error != ECANCELED)
        return CallEnd::Failure;
    return stopped ? CallEnd::Stop : CallEnd::Outside;
}

// The pause after an Outside end: the reset is over by then as a rule.
inline constexpr std::uint32_t kOutsideEndPauseMs = 1;

} // namespace valkyn
