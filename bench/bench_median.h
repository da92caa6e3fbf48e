#pragma once
// Summary lines of repeated benchmarks: a run stands for its benchmark unless the benchmark was
// repeated, in which case its median does (the repetitions come first and the median last, also
// with random interleaving), stored under the benchmark's name without the "_median" suffix.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

namespace valkyn::bench {

class MedianPicker {
public:
    // The name to keep the run's figures under, or nothing when the run is to be skipped.
    bool pick(const benchmark::BenchmarkReporter::Run& run, std::string& name)
    {
        using Run = benchmark::BenchmarkReporter::Run;
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name != "median")
                return false;
            name = run.run_name.str();
            repeated_.insert(name);
            return true;
        }
        name = run.benchmark_name();
        return repeated_.count(name) == 0;
    }

private:
    std::set<std::string> repeated_;
};

} // namespace valkyn::bench
