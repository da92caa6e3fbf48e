/*
 * Checks that messages posted from a worker thread wait in the bus until deliverPending, and that
 * a message whose receiver is unregistered before that drain reaches nobody.
 */
#include "engine/message_bus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace valkyn {
namespace {

struct Recorder : MessageReceiver {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::int64_t>> got;
    // Keeps every message in the order it arrives, so the test can compare exact arguments.
    void handleMessage(std::uint32_t m, std::uint64_t w, std::int64_t l) override { got.emplace_back(m, w, l); }
};

TEST(MessageBus, DeliversOnlyToReceiversStillRegistered)
{
    // Drains anything earlier tests left queued, so the count checked below covers only this
    // test's two posts.
    MessageBus::deliverPending();
    Recorder kept, gone;
    ScopedReceiver keptId(&kept);
    ReceiverId goneId = MessageBus::registerReceiver(&gone);

    std::thread worker([&] {
        EXPECT_TRUE(MessageBus::post(keptId.id(), WM_THREAD_STATE, 1, 1));
        EXPECT_TRUE(MessageBus::post(goneId, WM_THREAD_STATE, 1, 0));
    });
    worker.join();
    MessageBus::unregisterReceiver(goneId); // window destroyed before the queue is drained

    EXPECT_FALSE(MessageBus::post(goneId, WM_LOG_QUEUE, 0, 0));
    // Both queued posts are drained, 2 in all, though only the one for kept reaches a receiver.
    EXPECT_EQ(MessageBus::deliverPending(), 2u);
    ASSERT_EQ(kept.got.size(), 1u);
    EXPECT_EQ(kept.got[0], std::make_tuple(WM_THREAD_STATE, std::uint64_t{1}, std::int64_t{1}));
    EXPECT_TRUE(gone.got.empty());
}

} // namespace
} // namespace valkyn
