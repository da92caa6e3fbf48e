/*
 * Unit tests for the engine's smaller parts, each test on its own: the default values of the
 * configuration and loop-test records, the speeder's per-direction byte counts, the endpoint
 * registry's use counting and selection titles, and how the worker log routes texts and formats
 * system errors. RecordingOwner stands in for the owning window. Its pump() moves posted messages
 * and queued texts into owner.logs, so each check of the logs follows a pump.
 */
#include "engine/endpoint_registry.h"
#include "engine/speeder.h"
#include "engine/transfer_records.h"
#include "engine/worker_log.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/sys/last_error.h"
#include "tests/engine/engine_test_fixture.h"

namespace valkyn {
namespace {

TEST(TransferRecords, DefaultsOfTheConfigurationAndTheLoopTestRecord)
{
    const EpCfgInfoEx c;
    EXPECT_EQ(c.length, 32u);
    EXPECT_EQ(c.intervalMs, 500u);
    EXPECT_FALSE(c.continuous);
    const CompareDataPathInfo p;
    EXPECT_EQ(p.packetLength, 512);
    EXPECT_EQ(p.stopOnError, 1);
    const TaskInfo t;
    EXPECT_EQ(t.DataLen, u"32");
    EXPECT_EQ(t.RepeatTime, u"1");
    EXPECT_EQ(t.DelayTime, u"500");
    EXPECT_EQ(t.DataInfo, std::vector<std::uint8_t>(32, 0));
}

// The flag picks the direction: true adds to tx and false to rx, so 100 + 1 gives tx 101 and rx 7.
TEST(Speeder, CountsBothDirectionsAndResets)
{
    speeder s;
    s.addBytes(true, 100);
    s.addBytes(false, 7);
    s.addBytes(true, 1);
    std::uint64_t tx = 0, rx = 0;
    s.getCounts(tx, rx);
    EXPECT_EQ(tx, 101u);
    EXPECT_EQ(rx, 7u);
    s.reset();
    s.getCounts(tx, rx);
    EXPECT_EQ(tx + rx, 0u);
}

TEST(EndpointRegistry, AnIndexStaysBusyUntilItsLastUserHasRemovedIt)
{
    // The registry is one shared instance, so the test leaves index 3 free, as it found it.
    auto& r = EndpointRegistry::instance();
    EXPECT_TRUE(r.isFree(3));
    r.add(3);
    r.add(3);
    EXPECT_FALSE(r.isFree(3));
    r.remove(3);
    EXPECT_FALSE(r.isFree(3)) << "the second window still reads";
    r.remove(3);
    EXPECT_TRUE(r.isFree(3));
    // Removing an index that is already free does not count below zero: one add afterwards makes
    // it busy and one remove frees it again.
    r.remove(3); // a remove without a use changes nothing
    r.add(3);
    EXPECT_FALSE(r.isFree(3));
    r.remove(3);
    EXPECT_TRUE(r.isFree(3));
}

TEST(EndpointRegistry, SelectionTitles)
{
    const std::map<int, EndpointInfo> model = {
        {0, {2, 2, kEndpointOut, 512}}, {1, {1, 2, kEndpointIn, 512}}, {2, {3, 3, kEndpointIn, 64}},
        {3, {4, 2, kEndpointOut, 512}}, {5, kDefaultControlEndpoint},
    };
    // Indexes missing from the model, such as 4, give nullopt, which leaves that part of the title
    // empty.
    const auto lookup = [&](int i) -> std::optional<EndpointInfo> {
        auto it = model.find(i);
        return it == model.end() ? std::nullopt : std::optional(it->second);
    };
    struct Case {
        std::set<int> selection;
        std::u16string title;
    };
    // A title is the OUT part, " - ", then the IN part. A side with no endpoint stays empty but
    // keeps the separator. For {0, 3, 4}, both OUT endpoints compete, index 3 wins and gives EP 4.
    const Case cases[] = {
        {{}, u""},
        {{0}, u"EP: 2 Bulk OUT"},
        {{5}, u"EP: 0 Control OUT/IN"},
        {{4}, u""},                                  // an index without an endpoint
        {{0, 1}, u"EP: 2 Bulk OUT - EP: 1 Bulk IN"}, // OUT part first
        {{1, 0}, u"EP: 2 Bulk OUT - EP: 1 Bulk IN"},
        {{1, 2}, u" - EP: 3 Interrupt IN"}, // same direction: the higher index wins
        {{0, 3, 4}, u"EP: 4 Bulk OUT - "},
        {{1, 5}, u" - EP: 1 Bulk IN"}, // the control endpoint's direction is skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndpointRegistry::selectionTitle(c.selection, lookup), c.title)
            << "selection of " << c.selection.size();
}

TEST(WorkerLog, TextsReachTheQueueAndTheOwnerIsTold)
{
    enginetest::RecordingOwner owner;
    WorkerLog toOwner(WorkerLog::Route::Owner, owner.id(), WorkerLog::LongText::Refuse);
    toOwner.pushLog(u"开始测试 100%");
    owner.pump();
    EXPECT_EQ(owner.count(WM_LOG_QUEUE, 0, 0), 1);
    ASSERT_EQ(owner.logs.size(), 1u);
    EXPECT_EQ(owner.logs[0], "开始测试 100%");

    // Without an output pane the text waits in the queue for the next drain.
    WorkerLog toPane(WorkerLog::Route::OutputPane, owner.id(), WorkerLog::LongText::Refuse);
    // The output-pane route posts no WM_LOG_QUEUE, so the count stays at 1 and the text waits in
    // LogQueue until pump drains it.
    toPane.pushLog(u"queued");
    MessageBus::deliverPending();
    EXPECT_EQ(owner.count(WM_LOG_QUEUE, 0, 0), 1);
    EXPECT_EQ(LogQueue::size(), 1u);
    owner.pump();
    EXPECT_EQ(owner.logs.back(), "queued");
}

TEST(WorkerLog, SystemErrorTextsAndTheTwoLongTextRules)
{
    enginetest::RecordingOwner owner;
    const WorkerLog engine(WorkerLog::Route::Owner, owner.id(), WorkerLog::LongText::Refuse);
    const WorkerLog flow(WorkerLog::Route::Owner, owner.id(), WorkerLog::LongText::Cut);

    // The code is set before each call so that every text ends with the suffix for code 2.
    sys::setLastError(2);
    engine.logSystemError(u"EP 1, IN 端点读取失败，");
    owner.pump();
    ASSERT_EQ(owner.logs.size(), 1u);
    EXPECT_EQ(owner.logs[0], "EP 1, IN 端点读取失败，" + systemErrorSuffix(2));
    EXPECT_NE(owner.logs[0].find("Error "), std::string::npos);

    // 600 characters is too long for both logs. The Refuse log writes the formatting-failure text
    // in its place, and the Cut log keeps 499 characters and then the suffix.
    const std::u16string longText(600, u'x');
    sys::setLastError(2);
    engine.logSystemError(longText);
    sys::setLastError(2);
    flow.logSystemError(longText);
    owner.pump();
    ASSERT_EQ(owner.logs.size(), 3u);
    EXPECT_EQ(owner.logs[1], "格式化字符串失败\n");
    EXPECT_EQ(owner.logs[2], std::string(499, 'x') + systemErrorSuffix(2));
}

} // namespace
} // namespace valkyn
