#pragma once
// What the view knows of the debug window it holds: a widget of a least size that applies
// the display settings when asked. The window kinds are those of DebugWindowKind.
#include "engine/usb_endpoints.h"

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace valkyn {

inline constexpr int kDebugWindowControl = 1;
inline constexpr int kDebugWindowIn = 2;
inline constexpr int kDebugWindowOut = 3;
inline constexpr int kDebugWindowMulti = 4;
inline constexpr int kDebugWindowFlow = 5;

// The kind of the debug window of one endpoint: the control-transfer window for a control
// endpoint, the OUT window for an OUT endpoint, the IN window for any other direction (IN, or
// both); without an endpoint record the OUT window, which then says it has no endpoint.
inline int debugWindowKindOf(const std::optional<EndpointInfo>& endpoint)
{
    if (!endpoint)
        return kDebugWindowOut;
    if (endpoint->type == 0) // control transfers
        return kDebugWindowControl;
    return endpoint->direction == kEndpointOut ? kDebugWindowOut : kDebugWindowIn;
}

class DebugWindow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Hands the display settings to the window's display controls and editors.
    virtual void ApplyDisplaySettings() = 0;
    // The client size the window opens at, and the smallest the view gives it: the least size at
    // which its layout shows every control whole. Not the dialog template's size: converted
    // through the average character width of the fonts here (wide in a CJK font) that came out
    // wider than half the document area, and two windows tiled side by side hid their buttons.
    virtual QSize initialClientSize() const = 0;
    virtual int kind() const = 0;
};

struct DebugWindowArgs {
    QString title;             // the document's title
    QString bufferDirectory;   // the capture directory
    QString captureFolderName; // control-transfer and OUT windows; the others name their own
};

// Makes the debug window of a kind as a child of parent; nullptr for a kind other than 1 to 5.
DebugWindow* CreateDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args);

// What makes the debug window of a new document: CreateDebugWindow unless replaced (tests put
// windows of their own in, to watch what the documents do with them).
using DebugWindowFactory = std::function<DebugWindow*(int kind, QWidget* parent, const DebugWindowArgs& args)>;
DebugWindow* MakeDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args);
// Replaces the factory; an empty one brings CreateDebugWindow back. Returns the one it replaced.
DebugWindowFactory setDebugWindowFactory(DebugWindowFactory factory);

// Puts a factory in for its own lifetime, then the previous one back.
class ScopedDebugWindowFactory {
public:
    explicit ScopedDebugWindowFactory(DebugWindowFactory factory) : previous_(setDebugWindowFactory(std::move(factory)))
    {}
    ~ScopedDebugWindowFactory() { setDebugWindowFactory(std::move(previous_)); }
    ScopedDebugWindowFactory(const ScopedDebugWindowFactory&) = delete;
    ScopedDebugWindowFactory& operator=(const ScopedDebugWindowFactory&) = delete;

private:
    DebugWindowFactory previous_;
};

} // namespace valkyn
