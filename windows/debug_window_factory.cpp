#include "windows/debug_window.h"
#include "windows/dialog_control.h"
#include "windows/dialog_debug_in.h"
#include "windows/dialog_debug_out.h"
#include "windows/placeholder_debug_window.h"

namespace valkyn {

DebugWindow* CreateDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args)
{
    switch (kind) {
    case kDebugWindowControl:
        return new CDialogControl(parent, args);
    case kDebugWindowIn:
        return new CDialogDebugIN(parent, args);
    case kDebugWindowOut:
        return new CDialogDebugOUT(parent, args);
    case kDebugWindowMulti:
    case kDebugWindowFlow:
        // The debug windows themselves plug in here as they are built.
        return new PlaceholderDebugWindow(kind, parent, args);
    default:
        return nullptr;
    }
}

} // namespace valkyn
