#pragma once
// The process-wide state of the application: the device this process debugs and what the next
// debug window is to be. User-interface thread only.
#include <QString>

namespace valkyn {

// Whether this process has opened its device, and that device's instance id. Once set it stays set:
// a later device selection starts a new process.
extern bool IsDebugging;
extern QString DeviceInstanceId;

// Which debug window the next new document gets: 1 control, 2 IN, 3 OUT, 4 multi-endpoint, 5 flow.
extern int DebugWindowKind;

} // namespace valkyn
