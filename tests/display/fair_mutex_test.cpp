// The display lock hands itself to waiting threads in the order they came, so a thread that
// releases it and asks again at once queues behind them.
#include "display/fair_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace valkyn {
namespace {

void waitForWaiters(const FairMutex& m, int n)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m.waiting() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m.waiting(), n);
}

TEST(FairMutex, WaitersGetTheLockInTheOrderTheyCame)
{
    FairMutex m;
    std::mutex orderLock;
    std::vector<int> order;
    auto record = [&](int who) {
        std::lock_guard g(orderLock);
        order.push_back(who);
    };
    m.lock();
    std::thread first([&] {
        std::lock_guard g(m);
        record(1);
    });
    waitForWaiters(m, 1);
    std::thread second([&] {
        std::lock_guard g(m);
        record(2);
    });
    waitForWaiters(m, 2);
    // The holder releases and asks again at once, as a consumer appending packet after packet does.
    m.unlock();
    m.lock();
    record(0);
    m.unlock();
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST(FairMutex, GuardsACounterAcrossThreads)
{
    FairMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard g(m);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(m.waiting(), 0);
}

} // namespace
} // namespace valkyn
