#pragma once
// The screen's DPI factor, computed once at start-up from the screen's logical dots per inch (Qt's
// own high-DPI scaling already applies on top of it) and kept for the whole process. Font heights,
// column widths and row heights of the lists, editors and dialogs are multiplied by it and
// truncated. 1.0 until start-up sets it.
namespace valkyn {

extern double DpiScale;

} // namespace valkyn
