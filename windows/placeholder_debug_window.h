#pragma once
// Stands in for a debug window that this version does not have yet: it names the window, its
// endpoints and its capture folder, and counts the settings it was asked to apply.
#include "windows/debug_window.h"

namespace valkyn {

class PlaceholderDebugWindow : public DebugWindow {
    Q_OBJECT
public:
    PlaceholderDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args);

    void ApplyDisplaySettings() override { ++applyCount_; }
    QSize initialClientSize() const override { return QSize(560, 360); }
    int kind() const override { return kind_; }

    int applyCount() const { return applyCount_; }
    const DebugWindowArgs& args() const { return args_; }
    static QString kindName(int kind);

private:
    int kind_;
    DebugWindowArgs args_;
    int applyCount_ = 0;
};

} // namespace valkyn
