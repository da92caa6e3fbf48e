// Cost of the driver-library layer (handle table, endpoint look-up, packet shaping, last error)
// over the emulated loopback: a write and the read that brings the bytes back, once through
// KX790WriteEndP/KX790ReadEndP and once straight on the emulated device. Both run interleaved in
// the same benchmark, so the overhead counter is a ratio measured in one run.
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

using namespace valkyn::usb;

namespace {

// Loopback owns one opened interface on the emulated device "1-1" and offers the same round trip
// two ways, so both paths in a benchmark run drive the same device through the same stack.
struct Loopback {
    Loopback()
    {
        bus = EmulatedBus::withDefaultDevices();
        // The emulated bus becomes the stack's backend before refresh(), so the device list that
        // follows is built from its default devices.
        UsbStack::instance().replaceBackend(bus);
        auto& setup = DeviceSetup::instance();
        setup.refresh();
        // at(0) throws when "1-1" has no maker interface, and an invalid handle aborts: the
        // benchmark cannot run without the device.
        handle = setup.openInterface(setup.makerInterfacePathsOf("1-1").at(0));
        if (handle == kInvalidHandle)
            std::abort();
        KX790SetTimeoutEx(handle, 1000, 1000, 1000, 1000);
        device = bus->device("1-1");
        // The plug generation is read once here, and every direct transfer passes it.
        generation = device->plugGeneration();
    }
    // The handle is closed while the emulated backend is still installed; only then is the backend
    // removed.
    ~Loopback()
    {
        UsbStack::instance().close(handle);
        UsbStack::instance().replaceBackend(nullptr);
    }

    // One write of all of out to endpoint 0x01, then reads from 0x81 until in is full. A read may
    // bring fewer bytes than asked, so got grows by r.transferred, and the next read asks only for
    // the rest. The first error ends the loop with false.
    bool direct(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in)
    {
        TransferRequest w;
        w.endpointAddress = 0x01;
        w.buffer = out.data();
        w.length = out.size();
        if (device->transfer(generation, w) != UsbError::Success)
            return false;
        std::size_t got = 0;
        while (got < in.size()) {
            TransferRequest r;
            r.endpointAddress = 0x81;
            r.buffer = in.data() + got;
            r.length = in.size() - got;
            if (device->transfer(generation, r) != UsbError::Success)
                return false;
            got += r.transferred;
        }
        return true;
    }

    // The same round trip through the driver layer on endpoint number 1. n and m go in as the size
    // asked for and come back as the count moved, so got advances by m.
    bool layer(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in)
    {
        std::uint32_t n = static_cast<std::uint32_t>(out.size());
        if (!KX790WriteEndP(handle, 1, out.data(), &n))
            return false;
        std::size_t got = 0;
        while (got < in.size()) {
            std::uint32_t m = static_cast<std::uint32_t>(in.size() - got);
            if (!KX790ReadEndP(handle, 1, in.data() + got, &m))
                return false;
            got += m;
        }
        return true;
    }

    std::shared_ptr<EmulatedBus> bus;
    std::shared_ptr<EmulatedDevice> device;
    std::uint64_t generation = 0;
    Handle handle = kInvalidHandle;
};

void BM_LayerVersusDirect(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    Loopback loop;
    // The write buffer is filled with 0x5A; the read buffer receives the looped-back copy.
    std::vector<std::uint8_t> out(size, 0x5A), in(size);
    using Clock = std::chrono::steady_clock;
    Clock::duration direct{}, layer{};
    bool flip = false;
    for (auto _ : state) {
        // Alternate the order so that neither path always runs with the warmer cache.
        const auto t0 = Clock::now();
        bool ok = flip ? loop.layer(out, in) : loop.direct(out, in);
        const auto t1 = Clock::now();
        ok = ok && (flip ? loop.direct(out, in) : loop.layer(out, in));
        const auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("transfer failed");
            break;
        }
        (flip ? layer : direct) += t1 - t0;
        (flip ? direct : layer) += t2 - t1;
        flip = !flip;
        benchmark::DoNotOptimize(in.data());
    }
    // Averages are per iteration, in microseconds. With 1000 iterations and 10000 µs of direct
    // time in total, direct_us is 10. overhead_pct compares the totals: l = 12000 against d =
    // 10000 gives 20.
    const double d = std::chrono::duration<double, std::micro>(direct).count();
    const double l = std::chrono::duration<double, std::micro>(layer).count();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["direct_us"] = iterations > 0 ? d / iterations : 0;
    state.counters["layer_us"] = iterations > 0 ? l / iterations : 0;
    state.counters["overhead_pct"] = d > 0 ? (l / d - 1.0) * 100.0 : 0;
    // Each iteration makes two round trips, and each writes and reads size bytes: four times size
    // in all. For 512 that is 2048 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 4);
}

} // namespace

// The round trip is timed at 512 bytes, 16 KiB and 1 MiB.
BENCHMARK(BM_LayerVersusDirect)->Arg(512)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
