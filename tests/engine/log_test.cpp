/*
 * Checks the engine's logging path from end to end. LogList stamps each entry with a time-of-day
 * prefix, folds a repeat of the last text into a count and exports with CR LF. LogQueue gathers
 * texts pushed from worker threads and hands them to whoever drains it, and the logToOutput,
 * logSystemError and debugTrace front ends are built on these. The queue, the registered output
 * pane, the language flag and the last system error are shared by the whole process, so several
 * tests first call MessageBus::deliverPending or LogQueue::clear to start without leftovers.
 * FixedClock pins the time so prefixes compare as literal strings, and RecordingLogReceiver keeps
 * both the merged entries (lines) and every text it was given (texts).
 */
#include "engine/app_folders.h"
#include "engine/log.h"
#include "engine/log_list.h"
#include "tests/engine/engine_test_fixture.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace valkyn {
namespace {

using Lines = std::vector<std::string>;

// ---- LogList: prefix and repeat rule -------------------------------------------------------------

TEST(LogList, PrefixIsZeroPaddedTimeOfDay)
{
    // Fields run year, month, day, hour, minute, second, millisecond, and only the time of day
    // shows: 9, 5, 3, 7 becomes 09:05:03:007, with two digits for each of the first three and
    // three for milliseconds.
    EXPECT_EQ(LogList::prefix({2026, 12, 14, 9, 5, 3, 7}), "09:05:03:007>> ");
    EXPECT_EQ(LogList::prefix({2026, 12, 14, 23, 59, 59, 999}), "23:59:59:999>> ");
}

TEST(LogList, RepeatedTextReplacesTheLastEntryWithItsCount)
{
    // Three "same" texts make one entry, replaced twice, ending as "same (3)" with t3's prefix,
    // because a replaced entry takes the newest time. "other" breaks the run, so the next "same"
    // is new at index 2. "Same" differs only in case, so it is new too, and its repeat at t1 sets
    // the prefix back to 001: time need not rise.
    const LocalTime t1{2026, 1, 1, 10, 0, 0, 1}, t2{2026, 1, 1, 10, 0, 0, 2}, t3{2026, 1, 1, 10, 0, 0, 3};
    struct Step {
        std::string text;
        LocalTime time;
        LogList::Change change;
    };
    const Step steps[] = {
        {"same", t1, {LogList::Change::Added, 0}},    {"same", t2, {LogList::Change::Replaced, 0}},
        {"same", t3, {LogList::Change::Replaced, 0}}, {"other", t3, {LogList::Change::Added, 1}},
        {"same", t3, {LogList::Change::Added, 2}},    {"Same", t3, {LogList::Change::Added, 3}}, // case matters
        {"Same", t1, {LogList::Change::Replaced, 3}},
    };
    LogList list;
    for (const auto& s : steps)
        EXPECT_EQ(list.append(s.text, s.time), s.change) << s.text;
    EXPECT_EQ(list.lines(), (Lines{"10:00:00:003>> same (3)", "10:00:00:003>> other", "10:00:00:003>> same",
                                   "10:00:00:001>> Same (2)"}));
}

TEST(LogList, ClearKeepsTheRepeatState)
{
    LogList list;
    const LocalTime t{2026, 1, 1, 1, 2, 3, 4};
    // The repeat state lives outside the entries, so after clear the same "x" still counts as the
    // second and the only line shows (2).
    list.append("x", t);
    list.clear();
    EXPECT_TRUE(list.empty());
    list.append("x", t);
    EXPECT_EQ(list.lines(), (Lines{"01:02:03:004>> x (2)"}));
}

TEST(LogList, RepeatsInOneStepAndBoundedLength)
{
    LogList list;
    const LocalTime t{2026, 1, 1, 1, 2, 3, 4};
    // The third argument is a repeat count given at once; 5 and then 2 for the same text add up to
    // 7 in one entry.
    EXPECT_EQ(list.append("a", t, 5), (LogList::Change{LogList::Change::Added, 0}));
    EXPECT_EQ(list.append("a", t, 2), (LogList::Change{LogList::Change::Replaced, 0}));
    EXPECT_EQ(list.lines(), (Lines{"01:02:03:004>> a (7)"}));

    // Entries "1" up to kMaxEntries-1 follow "a", which fills the list exactly.
    for (std::size_t i = 1; i < LogList::kMaxEntries; ++i)
        list.append(std::to_string(i), t);
    ASSERT_EQ(list.size(), LogList::kMaxEntries);
    // One entry past the limit drops kRemovedAtOnce entries from the front in one step, and the
    // returned index counts in the shortened list.
    const LogList::Change change = list.append("last", t);
    EXPECT_EQ(change.removedFront, LogList::kRemovedAtOnce);
    EXPECT_EQ(list.size(), LogList::kMaxEntries - LogList::kRemovedAtOnce + 1);
    EXPECT_EQ(change.index, list.size() - 1);
    // "a" was at index 0 and "1" onward follow it, so removing kRemovedAtOnce entries leaves the
    // text kRemovedAtOnce first.
    EXPECT_EQ(list.lines().front(), "01:02:03:004>> " + std::to_string(LogList::kRemovedAtOnce));
    EXPECT_EQ(list.lines().back(), "01:02:03:004>> last");
}

TEST(LogQueueBound, RepeatsAreCountedAndTheRestDroppedWithOneText)
{
    LogQueue::clear();
    for (int i = 0; i < 3; ++i)
        LogQueue::push(std::string("同一条"));
    // Besides the first text there is room for kMaxTexts-1 of these, so 2501 are dropped; each was
    // pushed twice, which gives the 5002 reported in the closing text.
    const std::size_t distinct = LogQueue::kMaxTexts + 2500;
    for (std::size_t i = 0; i < distinct; ++i) {
        LogQueue::push("第 " + std::to_string(i) + " 条");
        LogQueue::push("第 " + std::to_string(i) + " 条"); // a repeat costs no room
    }
    // size counts pushes, not distinct texts: three of the first, plus two for each of the
    // kMaxTexts-1 that were kept.
    EXPECT_EQ(LogQueue::size(), 3 + 2 * (LogQueue::kMaxTexts - 1));

    std::vector<std::pair<std::string, std::size_t>> written;
    // The two-argument writer gets each distinct text once with its count, then one text for the
    // dropped pushes, which makes kMaxTexts+1 calls.
    LogQueue::drain([&](const std::string& text, std::size_t repeats) { written.emplace_back(text, repeats); });
    ASSERT_EQ(written.size(), LogQueue::kMaxTexts + 1);
    EXPECT_EQ(written.front(), (std::pair<std::string, std::size_t>{"同一条", 3}));
    EXPECT_EQ(written[1], (std::pair<std::string, std::size_t>{"第 0 条", 2}));
    EXPECT_EQ(written.back().first, "5002 条日志来不及显示，已丢弃");
    EXPECT_EQ(LogQueue::size(), 0u);

    // The one-argument writer gets a repeated text as often as it was queued; a fresh drain has
    // nothing dropped to report.
    LogQueue::push(std::string("x"));
    LogQueue::push(std::string("x"));
    std::vector<std::string> plain;
    // The returned count matches the writer's calls, here one per queued push.
    EXPECT_EQ(LogQueue::drain([&](const std::string& text) { plain.push_back(text); }), 2u);
    EXPECT_EQ(plain, (Lines{"x", "x"}));
}

TEST(LogList, ExportWritesEveryEntryWithCrLf)
{
    LogList list;
    const LocalTime t{2026, 1, 1, 1, 2, 3, 4};
    // A percent sign and a 300-character text check that the export neither formats nor cuts an
    // entry.
    list.append("a 100%", t);
    list.append(std::string(300, 'w'), t);
    list.append("中文", t);
    const std::string p = "01:02:03:004>> ";
    EXPECT_EQ(list.exportText("UTF-8"), p + "a 100%\r\n" + p + std::string(300, 'w') + "\r\n" + p + "中文\r\n");
    // In CP936 only the Chinese text changes bytes; prefix, ASCII text and line ends come out as
    // they are.
    EXPECT_EQ(list.exportText("CP936"),
              p + "a 100%\r\n" + p + std::string(300, 'w') + "\r\n" + p + "\xD6\xD0\xCE\xC4\r\n");
    EXPECT_EQ(list.exportText("ISO-8859-1").substr(list.exportText("ISO-8859-1").size() - 4), "??\r\n");
    // An empty list exports an empty string, not a lone line end.
    EXPECT_EQ(LogList().exportText("UTF-8"), "");
}

// A text that ends in a line break gets its repeat count before the break, on its own line; the
// export writes each entry on one line, CR LF the only line end of the file.
TEST(LogList, ARepeatCountStandsOnItsTextsLineAndTheExportHasOneLineEnd)
{
    struct Case {
        std::string text;
        std::size_t times;
        std::string entry;    // after the prefix
        std::string exported; // after the prefix
    };
    // Inner line breaks, LF or CR LF, stay in the entry but become one space in the export. A text
    // that is only "\n" gets " (2)\n", a count with nothing before it, and a single time gets no
    // count.
    const Case cases[] = {
        {"读取失败，连接超时\n", 2, "读取失败，连接超时 (2)\n", "读取失败，连接超时 (2)\r\n"},
        {"ends in CR LF\r\n", 3, "ends in CR LF (3)\r\n", "ends in CR LF (3)\r\n"},
        {"plain", 2, "plain (2)", "plain (2)\r\n"},
        {"复位失败！\nError message: No such device\n", 2, "复位失败！\nError message: No such device (2)\n",
         "复位失败！ Error message: No such device (2)\r\n"},
        {"复位失败！\r\nError message: No such device\n", 1, "复位失败！\r\nError message: No such device\n",
         "复位失败！ Error message: No such device\r\n"},
        {"\n", 2, " (2)\n", " (2)\r\n"},
    };
    const LocalTime t{2026, 1, 1, 1, 2, 3, 4};
    const std::string p = "01:02:03:004>> ";
    // Repeating one append at a time and passing the count at once must give the same entries and
    // the same export.
    for (const bool inOneStep : {false, true}) {
        SCOPED_TRACE(inOneStep ? "in one step" : "one at a time");
        LogList list;
        Lines entries;
        std::string exported;
        for (const Case& c : cases) {
            if (inOneStep)
                list.append(c.text, t, c.times);
            else
                for (std::size_t i = 0; i < c.times; ++i)
                    list.append(c.text, t);
            entries.push_back(p + c.entry);
            exported += p + c.exported;
        }
        EXPECT_EQ(list.lines(), entries);
        EXPECT_EQ(list.exportText("UTF-8"), exported);
    }
}

TEST(LogList, ExportPathIsLoweredAndGetsLogExtension)
{
    // Only the file name is lowered, as /Home/User shows. A name already holding .log, such as
    // report.log.txt, gets no second one, while a.txt gains .log after its own extension.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/Report", "/tmp/report.log"},
        {"/tmp/report.log.txt", "/tmp/report.log.txt"},
        {"/Home/User/REPORT.LOG", "/Home/User/report.log"},
        {"/tmp/a.txt", "/tmp/a.txt.log"},
        {"日志", "日志.log"},
    };
    for (const auto& [chosen, written] : cases)
        EXPECT_EQ(logExportPath(chosen), std::filesystem::path(written)) << chosen;
}

TEST(LogList, ExportFileOfAnEmptyListIsEmptyAndAnUnopenableOneFails)
{
    test::TempDir dir;
    const auto file = dir.writeFile("old.log", "previous contents");
    // Exporting an empty list over an existing file succeeds and leaves the file empty.
    EXPECT_TRUE(exportLogFile(LogList(), file, "UTF-8"));
    EXPECT_EQ(test::TempDir::readFile(file), "");
    // A missing directory is not created; the export returns false.
    EXPECT_FALSE(exportLogFile(LogList(), dir / "missing" / "x.log", "UTF-8"));
}

// ---- logToOutput ---------------------------------------------------------------------------------

TEST(LogToOutput, SameTextThreeTimesGivesOneEntryWithCountThree)
{
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    test::RecordingLogReceiver log;
    logToOutput("设备复位！");
    logToOutput("设备复位！");
    // The third call comes 5 ms later, so the merged entry shows 012, the time of its latest
    // repeat.
    clock.advanceMs(5);
    logToOutput("设备复位！");
    // The argument is formatted in and the trailing line break stays; the next text then follows a
    // different one, so it starts a new entry instead of adding to the first.
    logToOutput("EP {} 端点复位！\n", 2);
    logToOutput("设备复位！");
    EXPECT_EQ(log.lines(), (Lines{"09:05:03:012>> 设备复位！ (3)", "09:05:03:012>> EP 2 端点复位！\n",
                                  "09:05:03:012>> 设备复位！"}));
    EXPECT_EQ(log.texts(), (Lines{"设备复位！", "设备复位！", "设备复位！", "EP 2 端点复位！\n", "设备复位！"}));
}

// A pane registered by hand, to show what happens while the main frame does not exist.
struct ListPane : LogReceiver {
    LogList list;
    // Forwards each entry into its own LogList, so its emptiness shows whether anything arrived.
    void addLogEntry(const std::string& text, const LocalTime& time) override { list.append(text, time); }
};

TEST(LogToOutput, TextsLoggedBeforeTheMainFrameExistsAreDropped)
{
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    // Precondition: no earlier test may leave a main frame behind.
    ASSERT_EQ(MainFrameWindow.load(), nullptr);
    ListPane pane;
    registerOutputPane(&pane, kNoReceiver);
    logToOutput("启动"); // pane registered, but no main frame yet
    unregisterOutputPane(&pane);
    logToOutput("启动"); // neither
    // Neither call reached the pane: without a main frame, even a registered pane gets nothing.
    EXPECT_TRUE(pane.list.empty());
    {
        test::RecordingLogReceiver log;
        logToOutput("启动");
        EXPECT_EQ(log.lines(), (Lines{"09:05:03:007>> 启动"})); // a new entry, no count
    }
    // Once the recording receiver is gone, logging goes nowhere and no output pane is left
    // registered.
    logToOutput("after the frame is gone");
    EXPECT_EQ(outputPaneReceiverId(), kNoReceiver);
}

TEST(LogToOutput, ReadyTextsAreNeverFormatted)
{
    test::RecordingLogReceiver log;
    // Ready texts skip formatting, so braces and percent signs stay; a wide text is converted to
    // UTF-8.
    logToOutputText("100% {} {0} %s");
    logToOutputText(u"宽 50%");
    // A wide text with no arguments counts as ready, so its braces stay.
    logToOutput(u"{wide}");
    // fmt::runtime moves the format check to run time. Two placeholders with one argument log a
    // fixed failure text instead of the message.
    logToOutput(fmt::runtime("{} {}"), 1); // a run-time format that does not match
    EXPECT_EQ(log.texts(), (Lines{"100% {} {0} %s", "宽 50%", "{wide}", "格式化字符串失败\n"}));
}

TEST(LogSystemError, AddsTheSystemTextOrTheErrorNumber)
{
    test::RecordingLogReceiver log;
    // A known code appends "Error message: " with the system text right after the given text; the
    // unknown 123456 appends "Error code: " with the number.
    sys::setLastError(ENOENT);
    logSystemError("复位设备失败！");
    sys::setLastError(123456);
    logSystemError("EP {}, IN 端点读取失败，", 3);
    sys::setLastError(EACCES);
    // The text variant takes the code as an argument, so ENOSPC wins over the EACCES set just
    // before, and "50% {}" stays unformatted.
    logSystemErrorText("50% {}", ENOSPC);
    EXPECT_EQ(log.texts(),
              (Lines{"复位设备失败！Error message: No such file or directory\n",
                     "EP 3, IN 端点读取失败，Error code: 123456\n", "50% {}Error message: No space left on device\n"}));
}

// A halted endpoint is told as a stall, in the language of the interface, wherever the device's
// failure is told; the system's own text for that code would speak of a broken pipe.
TEST(LogSystemError, AHaltedEndpointIsNamedAsAStallInEitherLanguage)
{
    struct Case {
        bool chinese;
        bool write; // a write to the halted OUT endpoint, else a read from the halted IN endpoint
        const char* expected;
    };
    const Case cases[] = {
        {true, false, "EP 1 失败，Error message: 端点已停止 (STALL)\n"},
        {false, false, "EP 1 失败，Error message: endpoint halted (STALL)\n"},
        {true, true, "EP 1 失败，Error message: 端点已停止 (STALL)\n"},
        {false, true, "EP 1 失败，Error message: endpoint halted (STALL)\n"},
    };
    // The language flag is process-wide; it is saved here and restored after the loop.
    const bool wasChinese = bIsChinese.load();
    enginetest::EmulatedUsb usb;
    // 0x01 and 0x81 are endpoint 1 OUT and IN under the USB direction bit; halting both makes
    // either transfer fail.
    usb.device->stall(0x01);
    usb.device->stall(0x81);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chinese ? "zh" : "en") + (c.write ? " write" : " read"));
        bIsChinese = c.chinese;
        test::RecordingLogReceiver log;
        std::uint8_t bytes[64] = {};
        std::uint32_t length = sizeof bytes;
        // Clearing first means the logged error can only come from the failed transfer.
        sys::setLastError(0);
        const std::int32_t done = c.write ? KX790WriteEndP(usb.handle, 1, bytes, &length)
                                          : KX790ReadEndP(usb.handle, 1, bytes, &length);
        // A zero result is the failure that the logged error then explains.
        ASSERT_EQ(done, 0);
        logSystemError("EP {} 失败，", 1);
        EXPECT_EQ(log.texts(), Lines{c.expected});
        EXPECT_EQ(systemErrorSuffix(ENOENT), "Error message: No such file or directory\n") << "other codes keep theirs";
    }
    bIsChinese = wasChinese;
}

TEST(LogSystemError, TextIsCutTo499CharactersBeforeTheErrorIsAdded)
{
    test::RecordingLogReceiver log;
    sys::setLastError(123456);
    // The cut counts characters, not bytes: 600 x's keep 499, and 600 wide characters also keep
    // 499, though each takes three bytes in UTF-8.
    logSystemError("{}", std::string(600, 'x'));
    logSystemError("{}", std::u16string(600, u'中'));
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], std::string(499, 'x') + "Error code: 123456\n");
    EXPECT_EQ(texts[1], wideToUtf8(std::u16string(499, u'中')) + "Error code: 123456\n");
}

// ---- LogQueue ------------------------------------------------------------------------------------

TEST(LogQueue, WorkerTextsArriveThroughTheQueueInOrder)
{
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    // Delivers whatever earlier tests posted, so the count below sees only this test's messages.
    MessageBus::deliverPending();
    test::RecordingLogReceiver log;
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> workers;
    // Four workers push 50 texts each, 200 in all, at the same time.
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                pushLog(fmt::format("w{} {}", t, i));
        });
    for (auto& w : workers)
        w.join();
    // One message for all of them: a push that finds its receiver told already posts none.
    EXPECT_EQ(MessageBus::deliverPending(), 1u);
    EXPECT_EQ(LogQueue::size(), 0u);
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kEach));
    // Only each worker's own order is checked; how the workers interleave is left open.
    std::vector<int> next(kThreads, 0); // each worker's texts keep their order
    for (const auto& text : texts) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "w%d %d", &t, &i), 2);
        EXPECT_EQ(i, next[t]++);
    }
    EXPECT_EQ(log.queueMessages(), 1);
    // Once the queue has been emptied, the next text tells the receiver again.
    std::thread([] { pushLog(std::string("later")); }).join();
    EXPECT_EQ(MessageBus::deliverPending(), 1u);
    EXPECT_EQ(log.lastText(), "later");
}

TEST(LogQueue, RepeatRuleAppliesAcrossDrainedTextsAndPercentSignsSurvive)
{
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    MessageBus::deliverPending();
    test::RecordingLogReceiver log;
    std::thread worker([] {
        pushLog(std::string("进度 100%"));
        // The wide text equals the narrow one after conversion, so it counts as a repeat. pushLog
        // does not format, so the percent sign and "{}" survive.
        pushLog(u"进度 100%");
        pushLog(std::string("{}"));
    });
    worker.join();
    MessageBus::deliverPending();
    EXPECT_EQ(log.lines(), (Lines{"09:05:03:007>> 进度 100% (2)", "09:05:03:007>> {}"}));
}

TEST(LogQueue, WithoutAReceiverTextsWaitForTheNextDrain)
{
    MessageBus::deliverPending();
    LogQueue::clear();
    ASSERT_EQ(outputPaneReceiverId(), kNoReceiver);
    std::thread worker([] { pushLog(std::string("早期的文本")); });
    worker.join();
    // With no pane registered, pushLog posts no message; the text just stays queued.
    EXPECT_EQ(MessageBus::deliverPending(), 0u); // nothing was posted
    EXPECT_EQ(LogQueue::size(), 1u);

    test::RecordingLogReceiver log; // (clears the queue: earlier tests' leftovers must not leak in)
    pushLog(std::string("早期的文本"));
    LogQueue::push(std::string("第二"));
    // The direct drain writes both texts at once and returns how many it wrote.
    EXPECT_EQ(drainLogQueueToOutput(), 2u);
    EXPECT_EQ(drainLogQueueToOutput(), 0u); // an empty drain writes nothing
    EXPECT_EQ(log.texts(), (Lines{"早期的文本", "第二"}));
    // The message the earlier push posted finds the queue already empty, so it adds nothing.
    MessageBus::deliverPending();
    EXPECT_EQ(log.texts().size(), 2u);
}

TEST(LogQueue, AnOwnerOfItsOwnDrainsIntoItsOwnList)
{
    MessageBus::deliverPending();
    test::RecordingLogReceiver pane;
    struct Dialog : MessageReceiver {
        LogList list;
        void handleMessage(std::uint32_t m, std::uint64_t w, std::int64_t l) override
        {
            // The queue message carries no parameters; the dialog drains the whole shared queue
            // itself.
            EXPECT_EQ(m, WM_LOG_QUEUE);
            EXPECT_EQ(w, 0u);
            EXPECT_EQ(l, 0);
            // The one-argument writer gets the repeated text twice, and the list folds the two
            // into one entry with (2).
            LogQueue::drain([this](const std::string& text) { list.append(text); });
        }
    } dialog;
    ScopedReceiver dialogId(&dialog);
    std::thread worker([&] {
        // The second argument names the receiver to tell in place of the output pane.
        pushLog("比对失败", dialogId.id());
        pushLog("比对失败", dialogId.id());
    });
    worker.join();
    MessageBus::deliverPending();
    ASSERT_EQ(dialog.list.size(), 1u);
    EXPECT_TRUE(dialog.list.lines()[0].ends_with(">> 比对失败 (2)"));
    EXPECT_TRUE(pane.texts().empty());
    // kNoReceiver posts nothing, and the text stays queued for a later drain.
    pushLog("nobody", kNoReceiver);
    EXPECT_EQ(MessageBus::deliverPending(), 0u);
    EXPECT_EQ(LogQueue::size(), 1u);
}

TEST(LogQueue, APaneThatIsGoneGetsNoMessage)
{
    MessageBus::deliverPending();
    ReceiverId id = kNoReceiver;
    {
        test::RecordingLogReceiver log;
        // The id is taken while the receiver is still alive.
        id = log.receiverId();
        pushLog(std::string("late"));
    }                                            // destroyed before the posted message is delivered
    // Delivery counts the message even though its receiver is gone.
    EXPECT_EQ(MessageBus::deliverPending(), 1u); // delivered to nobody
    // With no pane registered, posting reports false.
    EXPECT_FALSE(postLogQueueToOutputPane());
    EXPECT_NE(id, kNoReceiver);
    // "late" was never drained; clearing keeps it from reaching a later test.
    LogQueue::clear();
}

// ---- Debug traces --------------------------------------------------------------------------------

TEST(DebugTrace, NumberedTimeStampedLinesCutToTheirLength)
{
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    test::RecordingDebugOutput out;
    // Each line is a three-digit sequence number, a dot, the stamped time, the text and CR LF.
    debugTrace("下载失败 {}", 3);
    debugTrace(u"异常 。。。。");
    debugTraceText("100%");
    debugTrace("{}", std::string(5000, 'x'));
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 4u);
    // The counter is shared and earlier traces moved it, so the test reads the first number and
    // checks that each later line adds one.
    const int first = std::stoi(lines[0].substr(0, 3));
    EXPECT_EQ(lines[0], fmt::format("{:03}.09:05:03:007>> 下载失败 3\r\n", first));
    EXPECT_EQ(lines[1], fmt::format("{:03}.09:05:03:007>> 异常 。。。。\r\n", first + 1));
    EXPECT_EQ(lines[2], fmt::format("{:03}.09:05:03:007>> 100%\r\n", first + 2));
    // The 5000 x's are cut so the whole line, number, prefix and CR LF included, is 4095 bytes,
    // and the line end survives the cut.
    EXPECT_EQ(lines[3].size(), 4095u);
    EXPECT_TRUE(lines[3].ends_with("xx\r\n"));
}

TEST(DebugTrace, TraceLastErrorNamesTheSourceAndTheError)
{
    test::RecordingDebugOutput out;
    sys::setLastError(ENOENT);
    // Each line gives the code in hex and decimal: ENOENT shows as 0x2 2 with its system text and
    // LF, while 123456 shows as 0x1e240 with no text and ends in CR LF.
    traceLastError("usb_descriptors.cpp", 42);
    sys::setLastError(123456);
    traceLastError("DevInfoModel", 7);
    EXPECT_EQ(out.lines(),
              (Lines{"File: usb_descriptors.cpp, Line 42\r\nGetLastError 0x2 2 No such file or directory\n",
                     "File: DevInfoModel, Line 7\r\nGetLastError 0x1e240 123456\r\n"}));
}

} // namespace
} // namespace valkyn
