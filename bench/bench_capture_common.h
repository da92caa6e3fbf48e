#pragma once
// Shared pieces of the capture benchmarks: a temporary folder removed afterwards, and a console
// reporter that prints ratios between benchmarks of the same run.
#include "bench/bench_median.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace valkyn::bench {

class BenchFolder {
public:
    BenchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "valkyn-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    ~BenchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Prints the console table and keeps each benchmark's bytes per second and real time per iteration
// (the median of its repetitions when repeated), for the ratios that the programs print at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name;
            if (!medians_.pick(run, name))
                continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                bytesPerSecond_[name] = it->second.value;
            timePerIteration_[name] = run.GetAdjustedRealTime();
        }
    }

    double bytesPerSecond(const std::string& name) const
    {
        const auto it = bytesPerSecond_.find(name);
        return it == bytesPerSecond_.end() ? 0.0 : it->second;
    }
    double timePerIteration(const std::string& name) const
    {
        const auto it = timePerIteration_.find(name);
        return it == timePerIteration_.end() ? 0.0 : it->second;
    }

private:
    MedianPicker medians_;
    std::map<std::string, double> bytesPerSecond_;
    std::map<std::string, double> timePerIteration_;
};

} // namespace valkyn::bench
