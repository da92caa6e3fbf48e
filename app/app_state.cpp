/*
 * Defines the shared state: not debugging, no device, control window first.
 */
#include "app/app_state.h"

namespace valkyn {

bool IsDebugging = false;
QString DeviceInstanceId;
int DebugWindowKind = 1;

} // namespace valkyn
