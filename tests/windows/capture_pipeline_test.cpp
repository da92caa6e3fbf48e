// What a device sends is captured, shown and saved byte for byte, across the real layers: the
// emulated loopback device, the device model's handle, the IN engine's read loop and consumer, the
// large-data display control as the engine's display sink with its capture pieces, the save copy of
// those pieces, and the real-time save file.
#include "display/capture_copy.h"
#include "display/widgets/per_edit.h"
#include "engine/dev_info_model.h"
#include "engine/engine_ports.h"
#include "engine/message_bus.h"
#include "engine/rw_thread_ex.h"
#include "engine/text_utils.h"
#include "platform/usb/kx790.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"
#include "window_test_env.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace valkyn {
namespace {

// On the loopback device, bulk OUT 0x01 loops back to IN 0x81 (512-byte packets).
constexpr std::uint8_t kLoopEp = 1;

using test::Bytes;
using test::pattern;
using test::readFile;
using test::waitFor;

Bytes concatenate(const std::vector<std::string>& files)
{
    Bytes all;
    for (const auto& f : files) {
        const auto piece = readFile(f);
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

// Where the first difference lies, for a readable failure.
std::string firstDifference(const Bytes& got, const Bytes& want)
{
    const auto n = std::min(got.size(), want.size());
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()).first - got.begin());
    return "sizes " + std::to_string(got.size()) + " / " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(at);
}

// The owner window: records the engine's reports.
class Owner : public MessageReceiver {
public:
    Owner() : receiver_(this) {}
    void handleMessage(std::uint32_t m, std::uint64_t w, std::int64_t l) override
    {
        if (m == WM_THREAD_STATE && w == kThreadReadLoop)
            (l ? readStarted : readEnded) += 1;
    }
    ReceiverId id() const { return receiver_.id(); }

    int readStarted = 0;
    int readEnded = 0;

private:
    ScopedReceiver receiver_;
};

// The receive panel: the display control and the real-time save setting.
class Panel : public ReceivePort {
public:
    explicit Panel(CPerEdit& edit) : edit_(edit) {}
    bool stopDisplay() const override { return false; }
    bool realTimeSave() const override { return save.load(); }
    std::u16string realTimeSavePath() const override { return path; }
    DisplaySink* display() override { return &edit_; }

    std::atomic<bool> save{false};
    std::u16string path;

private:
    CPerEdit& edit_;
};

struct PipelineCase {
    const char* name;
    std::size_t size;
    std::size_t writeChunk;
    bool realTimeSave;
};

void PrintTo(const PipelineCase& c, std::ostream* os)
{
    *os << c.name;
}

class CapturePipelineTest : public ::testing::TestWithParam<PipelineCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::openEmulatedLoopback(true)) << "the emulated loopback device did not open";
        // Reads wait long enough for the writer; the read after the stop ends on this time-out.
        KX790SetTimeoutEx(DevInfoModel::instance().getHandle(), 2000, 1000, 1000, 1000);

        edit = std::make_unique<CPerEdit>(QString::fromStdString(dir.path().string()), QStringLiteral("in"));
        edit->SetDisplayFont(makeDisplayFont(QStringLiteral("monospace"), -14));
        edit->resize(600, 300);
        edit->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(edit.get()));
        QApplication::processEvents();
    }

    test::TempDir dir{"valkyn-capture-pipeline"};
    std::unique_ptr<CPerEdit> edit;
    // Stands in for the output pane: the engine's log texts, for a failure message.
    test::RecordingLogReceiver log;
};

TEST_P(CapturePipelineTest, WhatTheDeviceSendsIsCapturedShownAndSavedByteForByte)
{
    const auto& c = GetParam();
    const Bytes sent = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const auto handle = DevInfoModel::instance().getHandle();

    Owner owner;
    Panel panel(*edit);
    const auto saveFile = dir / "realtime.bin";
    panel.path = utf8ToWide(saveFile.string());
    panel.save = c.realTimeSave;

    EpCfgInfoEx config;
    config.number = kLoopEp;
    config.direction = 1;
    config.transferType = 2;
    config.length = 512;
    config.continuous = true;
    config.intervalMs = 0;

    EngineOwner engineOwner;
    engineOwner.window = owner.id();
    engineOwner.chinese = true; // no device handle given: the engine reads the device model's
    std::uint64_t received = 0;
    {
        RWThreadEx engine(engineOwner, &panel, nullptr, config, u"EP: 1 Bulk IN");
        ASSERT_TRUE(engine.startThread(config));

        for (std::size_t pos = 0; pos < sent.size();) {
            std::uint32_t count = static_cast<std::uint32_t>(std::min(c.writeChunk, sent.size() - pos));
            ASSERT_NE(KX790WriteEndP(handle, kLoopEp, sent.data() + pos, &count), 0) << "write at " << pos;
            ASSERT_GT(count, 0u);
            pos += count;
            QApplication::processEvents();
        }

        const auto countReceived = [&] {
            std::uint64_t s = 0;
            engine.getCounts(s, received);
            return received;
        };
        ASSERT_TRUE(waitFor([&] { return countReceived() >= sent.size(); }))
            << "received " << received << " of " << sent.size() << "\n"
            << log.allTexts();
        EXPECT_EQ(received, sent.size());

        engine.stopThread();
        ASSERT_TRUE(waitFor([&] { return owner.readEnded >= 1; })) << "no end report\n" << log.allTexts();
        EXPECT_EQ(owner.readStarted, 1);
    } // the engine's destructor joins its consumer, which hands on the last blocks and closes the save file
    MessageBus::deliverPending();

    // The display control shows what came in.
    ASSERT_TRUE(waitFor([&] {
        edit->Refresh();
        return edit->ReceivedShown() >= sent.size();
    })) << "shown "
        << edit->ReceivedShown();
    EXPECT_EQ(edit->ReceivedShown(), sent.size());
    EXPECT_EQ(edit->SentShown(), 0u);
    EXPECT_GT(edit->LineCount(), 0u);

    // Its capture pieces, in order, are the stream.
    std::vector<std::string> pieces;
    edit->GetCaptureFiles(pieces, true);
    ASSERT_FALSE(pieces.empty());
    const Bytes captured = concatenate(pieces);
    EXPECT_TRUE(captured == sent) << "capture pieces: " << firstDifference(captured, sent);
    std::vector<std::string> txPieces;
    edit->GetCaptureFiles(txPieces, false);
    EXPECT_TRUE(concatenate(txPieces).empty());

    // The receive panel's save copy of the pieces gives the stream again.
    const auto chosen = (dir / "saved" / "capture").string();
    std::filesystem::create_directories(dir / "saved");
    const auto result = copyCapturePieces(pieces, chosen, CaptureSaveRule::ReceivePanel);
    EXPECT_TRUE(result.failed.empty());
    EXPECT_TRUE(result.skipped.empty());
    ASSERT_EQ(result.copied.size(), pieces.size());
    const Bytes copied = concatenate(result.copied);
    EXPECT_TRUE(copied == sent) << "saved copy: " << firstDifference(copied, sent);

    // The real-time save file, when ticked from the start, holds the whole stream.
    if (c.realTimeSave) {
        ASSERT_TRUE(std::filesystem::exists(saveFile)) << log.allTexts();
        const Bytes saved = readFile(saveFile);
        EXPECT_TRUE(saved == sent) << "real-time save: " << firstDifference(saved, sent);
    } else {
        EXPECT_FALSE(std::filesystem::exists(saveFile));
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, CapturePipelineTest,
                         ::testing::Values(PipelineCase{"WholePackets", 100 * 1024, 8192, false},
                                           PipelineCase{"ShortLastPacket", 100 * 1024 + 77, 3000, false},
                                           PipelineCase{"RealTimeSave", 100 * 1024, 8192, true},
                                           PipelineCase{"RealTimeSaveShortLastPacket", 100 * 1024 + 77, 3000, true},
                                           // More than the capture's 1 MiB write buffer: part of the stream is on disk.
                                           PipelineCase{"BeyondTheWriteBuffer", 3 * 1024 * 1024 + 77, 65536, true}),
                         [](const ::testing::TestParamInfo<PipelineCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace valkyn
