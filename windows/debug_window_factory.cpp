/*
 * Maps a window kind constant to a new window of the matching class, made with the given parent
 * and arguments. Any other kind gives nullptr, which callers must handle.
 */
#include "windows/debug/dialog_control.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_mul.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/debug_window.h"
#include "windows/flow/dialog_debug_flow.h"

namespace valkyn {

DebugWindow* CreateDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args)
{
    switch (kind) {
    case kDebugWindowControl: return new CDialogControl(parent, args);
    case kDebugWindowIn: return new CDialogDebugIN(parent, args);
    case kDebugWindowOut: return new CDialogDebugOUT(parent, args);
    case kDebugWindowMulti: return new CDialogDebugWndMUL(parent, args);
    case kDebugWindowFlow: return new CDialogDebugWndRWFlow(parent, args);
    // Kinds outside kDebugWindowControl to kDebugWindowFlow create nothing.
    default: return nullptr;
    }
}

} // namespace valkyn
