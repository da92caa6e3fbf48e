#pragma once
// Debug windows of the tests' own, made through the replaceable factory: each records what the
// document gave it, how often it was asked to apply the settings, and whether the main frame still
// stood when it was destroyed (a real window stops its engines then, and they may still log).
#include "app/main_frame.h"
#include "engine/log.h"
#include "windows/debug_window.h"

#include <memory>
#include <vector>

namespace valkyn::test {

struct WindowRecord {
    int kind = 0;
    DebugWindowArgs args;
    int applyCount = 0;
    bool destroyed = false;
    bool frameStoodAtDestruction = false;
};

class RecordingDebugWindow : public DebugWindow {
public:
    RecordingDebugWindow(std::shared_ptr<WindowRecord> record, QWidget* parent)
        : DebugWindow(parent), record_(std::move(record))
    {}
    ~RecordingDebugWindow() override
    {
        record_->destroyed = true;
        record_->frameStoodAtDestruction = MainFrameWindow.load() != nullptr;
        if (record_->frameStoodAtDestruction)
            logToOutput("window {} ends", record_->kind);
    }
    void ApplyDisplaySettings() override { ++record_->applyCount; }
    QSize initialClientSize() const override { return QSize(560, 360); }
    int kind() const override { return record_->kind; }

private:
    std::shared_ptr<WindowRecord> record_;
};

// Puts the recording windows in for its lifetime; records() lists them in the order made.
class RecordingWindows {
public:
    RecordingWindows()
        : scope_([this](int kind, QWidget* parent, const DebugWindowArgs& args) -> DebugWindow* {
              if (kind < kDebugWindowControl || kind > kDebugWindowFlow)
                  return nullptr;
              auto record = std::make_shared<WindowRecord>();
              record->kind = kind;
              record->args = args;
              records_.push_back(record);
              return new RecordingDebugWindow(record, parent);
          })
    {}
    const std::vector<std::shared_ptr<WindowRecord>>& records() const { return records_; }

private:
    std::vector<std::shared_ptr<WindowRecord>> records_;
    ScopedDebugWindowFactory scope_;
};

} // namespace valkyn::test
