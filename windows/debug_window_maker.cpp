/*
 * Keeps one replaceable window factory in a function-local static. MakeDebugWindow uses it when
 * set and CreateDebugWindow when empty. setDebugWindowFactory swaps in a new one and returns the
 * old one for restoring.
 */
#include "windows/debug_window.h"

namespace valkyn {
namespace {

// User-interface thread only, like the documents that use it.
DebugWindowFactory& factory()
{
    static DebugWindowFactory current;
    return current;
}

} // namespace

DebugWindow* MakeDebugWindow(int kind, QWidget* parent, const DebugWindowArgs& args)
{
    const DebugWindowFactory& current = factory();
    // An empty factory, the starting state, falls back to CreateDebugWindow.
    return current ? current(kind, parent, args) : CreateDebugWindow(kind, parent, args);
}

DebugWindowFactory setDebugWindowFactory(DebugWindowFactory replacement)
{
    // The old factory is moved out before the new one is stored, so the caller gets it back to
    // restore later.
    DebugWindowFactory previous = std::move(factory());
    factory() = std::move(replacement);
    return previous;
}

} // namespace valkyn
