#include "windows/debug_window.h"
#include "windows/placeholder_debug_window.h"

namespace valkyn {

DebugWindow* CreateDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args)
{
    switch (kind) {
    case kDebugWindowControl:
    case kDebugWindowIn:
    case kDebugWindowOut:
    case kDebugWindowMulti:
    case kDebugWindowFlow:
        // The debug windows themselves plug in here as they are built.
        return new PlaceholderDebugWindow(kind, parent, args);
    default:
        return nullptr;
    }
}

} // namespace valkyn
