#pragma once
// The short mode of the benchmark programs: with VALKYN_BENCH_SHORT set (to anything but "0"),
// every case runs on small sizes for a moment, so that the test command can run each program to
// its end and see that it neither crashes, hangs nor fails a transfer, and that it prints its
// figures. The figures of a short run mean nothing; only a full run measures.
//
// Cases that leave the number of iterations to the library are shortened by the
// --benchmark_min_time flag given beside the variable; the programs themselves shorten what they
// fix in code (a case's volume, its measured time, its explicit iterations) through `shortened`.
#include <cstdlib>
#include <cstring>

namespace valkyn::bench {

inline bool shortRun()
{
    static const bool on = [] {
        const char* value = std::getenv("VALKYN_BENCH_SHORT");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return on;
}

// `full` in a full run, `brief` in the short mode.
template <class T>
T shortened(T full, T brief)
{
    return shortRun() ? brief : full;
}

} // namespace valkyn::bench
