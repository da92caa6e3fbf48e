// Layout and keyword matching throughput (MB/s), per mode. Layout: the display model lays out its
// window of 5000 records from the first record, in GBK, UTF-8 and hexadecimal mode, in log mode
// and outside it. Keywords: the highlighter searches 1 MiB chunks for 1, 4 and 16 keywords; and the
// drawing ranges of a visible page of 60 lines are found for 4 keywords.
#include "bench_capture_common.h"

#include "display/capture_set.h"
#include "display/display_model.h"
#include "display/keyword_highlighter.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace valkyn;

class FixedWidths : public FontMeasurer {
public:
    int textWidth(std::u16string_view text) const override
    {
        int w = 0;
        for (char16_t c : text)
            w += c < 0x80 ? 8 : 14;
        return w;
    }
};

// Text lines of about 80 bytes: ASCII words, a GBK pair or a UTF-8 character now and then, CR LF.
std::string sampleText(bool utf8, std::size_t bytes)
{
    std::string out;
    std::size_t n = 0;
    while (out.size() < bytes) {
        out += "sensor ";
        out += std::to_string(n++);
        out += " value=0x1F2E ";
        out += utf8 ? "\xE5\x95\x8A" : "\xB0\xA1";
        out += " status ok";
        if (n % 3 == 0)
            out += "\r\n";
    }
    out.resize(bytes);
    return out;
}

struct Layout {
    bench::BenchFolder folder;
    std::unique_ptr<CaptureSet> set;
    KeywordHighlighter highlighter;
    std::unique_ptr<DisplayModel> model;
    std::uint64_t windowBytes = 0;
};

constexpr std::uint32_t kPacket = 512;

// The two layouts made so far (GBK, UTF-8). Released before main returns: their capture pieces are
// listed in a registry of the process that is itself a static, and may be gone at exit.
std::unique_ptr<Layout> (&layouts())[2]
{
    static std::unique_ptr<Layout> made[2];
    return made;
}

Layout& layout(bool utf8)
{
    auto& slot = layouts()[utf8 ? 1 : 0];
    if (!slot) {
        slot = std::make_unique<Layout>();
        slot->set = std::make_unique<CaptureSet>("tmp", "tmpPointer", (slot->folder.path() / "cap").string());
        slot->model = std::make_unique<DisplayModel>(*slot->set, slot->highlighter);
        slot->model->measureFont(FixedWidths{});
        const std::string text = sampleText(utf8, std::size_t{kPacket} * DisplayModel::kWindowRecords);
        for (std::size_t at = 0; at < text.size(); at += kPacket)
            slot->set->append(reinterpret_cast<const std::uint8_t*>(text.data() + at), kPacket, 0, 0,
                              (at / kPacket) % 4 != 0);
        for (std::size_t at = 0; at < text.size(); at += kPacket)
            slot->set->append(reinterpret_cast<const std::uint8_t*>(text.data() + at), kPacket, 0, 0, true);
    }
    return *slot;
}

void BM_Layout(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const bool log = state.range(1) != 0;
    Layout& l = layout(mode == DisplayModel::Utf8);
    l.model->setMode(mode);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        l.model->layoutFrom(0, 1200, log);
        bytes += std::uint64_t{kPacket} * l.model->windowRecordCount();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(std::string(mode == 0 ? "GBK" : mode == 1 ? "UTF-8" : "hex") + (log ? " log" : " stream"));
}

void BM_KeywordFeed(benchmark::State& state)
{
    const int keywords = static_cast<int>(state.range(0));
    const std::string text = sampleText(false, std::size_t{1} << 20);
    KeywordHighlighter h;
    const char* words[] = {"status", "0x1F2E", "sensor 7", "ok\r\n", "value", "\xB0\xA1", "99", "zz"};
    for (int i = 0; i < keywords; ++i) {
        const std::string w = std::string(words[i % 8]) + (i >= 8 ? "!" : "");
        h.addKeyword(reinterpret_cast<const std::uint8_t*>(w.data()), static_cast<int>(w.size()), 0xFF, 1);
    }
    for (auto _ : state) {
        h.setPosition(0);
        h.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DrawRangesOfAPage(benchmark::State& state)
{
    Layout& l = layout(false);
    l.highlighter.clear();
    for (const char* w : {"status", "0x1F2E", "sensor 7", "ok"})
        l.highlighter.addKeyword(reinterpret_cast<const std::uint8_t*>(w), static_cast<int>(std::strlen(w)), 0xFF, 1);
    l.model->setMode(DisplayModel::Gbk);
    l.model->layoutFrom(0, 1200, false);
    for (auto _ : state)
        computeDrawRanges(l.highlighter, *l.model, 1000, 1059, false);
    l.highlighter.clear();
}

BENCHMARK(BM_Layout)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordFeed)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawRangesOfAPage)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    for (auto& made : layouts())
        made.reset();
    benchmark::Shutdown();
    return 0;
}
