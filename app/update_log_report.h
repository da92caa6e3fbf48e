#pragma once
// The report of the last update's log at start-up.
namespace valkyn {

// Writes the lines of the update log that the last update left in TempFolder to the output pane
// and removes the log. Needs the main frame.
void reportUpdateLog();

} // namespace valkyn
