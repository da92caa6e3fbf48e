#pragma once
// The dialogs that the main frame's and the application's commands open but that live elsewhere
// (endpoint selection, loop test, settings sheet, update, feedback). Each one plugs in here when it
// exists; a command whose dialog is not there yet stays disabled.
#include <functional>

class QWidget;

namespace valkyn {

struct DialogHooks {
    // Modal; true on OK, after SelectedEndpoints (and, for one endpoint, DebugWindowKind) are set.
    std::function<bool(QWidget* parent)> singleEndpointSelect;
    std::function<bool(QWidget* parent)> multiEndpointSelect;
    // Modal.
    std::function<void(QWidget* parent)> loopTest;
    // Modal, opened on a page (0 base, 1 storage, 2 display); returns when it closed by OK or
    // Cancel.
    std::function<void(QWidget* parent, int page)> settingsSheet;
    std::function<void(QWidget* parent)> feedback;
    std::function<void(QWidget* parent)> checkUpdate;
};

DialogHooks& dialogHooks();

} // namespace valkyn
