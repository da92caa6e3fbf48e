// The program's exit on SIGTERM while buffered transfers are in flight on a slow link.
//
// BM_ExitOnSigterm/<transfer size>: a child process opens "KX790 Stream" on an emulated bus whose
// link carries 100 KiB/s (the source makes as much), switches buffered upload (transfers of the
// size) and buffered download on and runs a reader and a writer of that size, as the engines do:
// each call takes the endpoint's abort count first; at its end the reader drains and reads what was
// kept. SIGTERM goes to the child at a random moment of a transfer; its handler stops both loops
// (the engines' stop: a flag, then one abort per endpoint), closes the handle and shuts the USB
// layer down, then the child ends. The time measured is from the signal to the child's end. Goal:
// within 1 s at every size (a 64 KiB transfer alone takes 640 ms on this link). Counters:
//   max_ms      the longest exit of the run
//   saved_KiB   bytes the reader took per exit, the drained ones included
//   lost_B      per exit, bytes of the source's word sequence missing before the last word the
//               reader took (what the transfers carried and the reader never took, and what the
//               source dropped): must be 0
#include "bench_short.h"

#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/shutdown_signals.h"
#include "platform/usb/usb_stack.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace valkyn::usb;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLinkRate = 100 * 1024;

struct ChildReport {
    std::uint64_t saved = 0; // bytes the reader took
    std::uint64_t lost = 0;  // words of the source's sequence missing before the last one taken
};

// The child: runs the transfers, tells the parent once data flows, exits on SIGTERM.
[[noreturn]] void child(std::uint32_t size, int readyFd, int reportFd)
{
    auto bus = EmulatedBus::withDefaultDevices();
    EmulatedBus::StreamLink link;
    link.linkBytesPerSecond = kLinkRate;
    link.sourceBytesPerSecond = kLinkRate;
    link.fifoBytes = 64u << 10;
    bus->addStreamDevice(link, "1-3");
    UsbStack::instance().replaceBackend(bus);
    UsbError error = UsbError::Success;
    const Handle handle = UsbStack::instance().open("1-3", {}, error);
    if (handle == kInvalidHandle)
        ::_exit(2);
    KX790SetTimeoutEx(handle, 5000, 5000, 5000, 5000);
    KX790SetBufUploadEx(handle, 1, 1, size);
    KX790SetBufDownload(handle, 1);

    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    installShutdownSignals([&](int) {
        std::lock_guard lock(m);
        signalled = true;
        cv.notify_all();
    });

    std::atomic<bool> stop{false};
    std::vector<std::uint8_t> saved;
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(size);
        bool told = false;
        while (true) {
            const std::uint64_t count = KX790AbortCount(handle, 1, 1);
            if (stop)
                break;
            std::uint32_t n = size;
            KX790ReadEndPSince(handle, 1, buf.data(), &n, count);
            saved.insert(saved.end(), buf.begin(), buf.begin() + n);
            if (n > 0 && !told) {
                const char ready = 1;
                [[maybe_unused]] auto r = ::write(readyFd, &ready, 1);
                told = true;
            }
        }
        // The end of the run: what the transfers in flight brought is read too.
        KX790DrainBufUpload(handle, 1);
        for (std::uint32_t kept = 1; kept > 0;) {
            std::uint32_t inFlight = 0;
            KX790QueryBufUploadEx(handle, 1, &kept, &inFlight);
            if (kept == 0)
                break;
            std::uint32_t n = size;
            KX790ReadEndP(handle, 1, buf.data(), &n);
            saved.insert(saved.end(), buf.begin(), buf.begin() + n);
        }
    });
    std::thread writer([&] {
        const std::vector<std::uint8_t> data(size, 0x5A);
        while (true) {
            const std::uint64_t count = KX790AbortCount(handle, 1, 0);
            if (stop)
                break;
            std::uint32_t n = size;
            KX790WriteEndPSince(handle, 1, data.data(), &n, count);
        }
    });

    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return signalled; });
    }
    stop = true;
    KX790AbortEndPRead(handle, 1);
    KX790AbortEndPWrite(handle, 1);
    reader.join();
    writer.join();
    UsbStack::instance().close(handle);
    shutdownUsb();

    // The source's words 0, 1, 2, ...: every word before the last one taken came once.
    ChildReport report;
    report.saved = saved.size();
    std::uint32_t expect = 0;
    for (std::size_t at = 0; at + 4 <= saved.size(); at += 4) {
        std::uint32_t w = 0;
        std::memcpy(&w, saved.data() + at, 4);
        if (w > expect)
            report.lost += 4ull * (w - expect);
        expect = w + 1;
    }
    [[maybe_unused]] auto r = ::write(reportFd, &report, sizeof report);
    ::_exit(0);
}

void BM_ExitOnSigterm(benchmark::State& state)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    std::mt19937 random(std::random_device{}());
    const auto transferTime = std::chrono::microseconds(1'000'000ull * size / kLinkRate);
    double maxMs = 0;
    std::uint64_t saved = 0, lost = 0, exits = 0;
    for (auto _ : state) {
        int ready[2], report[2];
        if (::pipe(ready) != 0 || ::pipe(report) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(report[0]);
            child(size, ready[1], report[1]);
        }
        ::close(ready[1]);
        ::close(report[1]);
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) {
            state.SkipWithError("the child ended before data came");
            return;
        }
        // Somewhere within the next transfer.
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long long>(0, std::max<long long>(transferTime.count(), 1))(random)));
        const auto start = Clock::now();
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        maxMs = std::max(maxMs, ms);
        ChildReport r;
        if (::read(report[0], &r, sizeof r) == sizeof r) {
            saved += r.saved;
            lost += r.lost;
        }
        ++exits;
        ::close(ready[0]);
        ::close(report[0]);
    }
    state.counters["max_ms"] = maxMs;
    state.counters["saved_KiB"] = exits ? static_cast<double>(saved) / 1024.0 / static_cast<double>(exits) : 0.0;
    state.counters["lost_B"] = exits ? static_cast<double>(lost) / static_cast<double>(exits) : 0.0;
}
BENCHMARK(BM_ExitOnSigterm)
    ->Arg(64 << 10)
    ->Arg(512)
    ->Iterations(valkyn::bench::shortened(20, 2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
