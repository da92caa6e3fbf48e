#pragma once
// A capture set, highlighter and display model in a temporary folder, fed the way the display
// control feeds them: append, then lay out the newest record.
#include "display/capture_set.h"
#include "display/display_model.h"
#include "display/keyword_highlighter.h"

#include "tests/support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace valkyn::test {

// Every printable ASCII character is 1 pixel wide, every other character 2; text widths add up.
class TableMeasurer : public FontMeasurer {
public:
    int textWidth(std::u16string_view text) const override
    {
        int w = 0;
        for (char16_t c : text)
            w += c < 0x80 ? 1 : 2;
        return w;
    }
};

class DisplayFixture {
public:
    explicit DisplayFixture(int mode = DisplayModel::Gbk, bool log = false) : log(log)
    {
        model.measureFont(TableMeasurer{});
        model.setMode(mode);
    }

    void append(std::string_view bytes, bool rx = true, int wrap = 1000)
    {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const bool stored = set.append(data, static_cast<std::uint32_t>(bytes.size()), CaptureSet::now(), 0, rx);
        // As the control does: laid out from the bytes at hand (a relayout reads them back).
        if (log || rx)
            model.addRecord(wrap, log, stored ? std::span(data, bytes.size()) : std::span<const std::uint8_t>{});
    }

    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        const std::uint64_t n = model.lineCount(log);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto bytes = model.getLine(i, log);
            out.push_back(bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                                : std::string("<none>"));
        }
        return out;
    }

    TempDir dir{"valkyn-model"};
    CaptureSet set{"tmp", "tmpPointer", (dir / "cap").string()};
    KeywordHighlighter highlighter;
    DisplayModel model{set, highlighter};
    bool log;
};

} // namespace valkyn::test
