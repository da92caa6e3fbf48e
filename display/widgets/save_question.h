#pragma once
// The questions and refusals of a save that the user names a file for, shown in message boxes
// (platform/ui) in the program's language.
//
// A save that writes another name than the one its dialog gave (a suffix or a rule of its own)
// lets the dialog ask nothing and asks here about the file that it writes, so that the question and
// the write name the same file.
#include "engine/save_target.h"

#include <string>

class QWidget;

namespace valkyn {

// The message box of a save target refused as no regular file, as a capture piece of an open
// window or as a file that a run is writing (engine/save_target.h), naming the file.
void showSaveRefusal(QWidget* parent, const std::string& path, SaveRefusal refusal);

// "<path> already exists. Do you want to replace it?": true replaces.
bool askToReplace(QWidget* parent, const std::string& path);

// Whether the save may go on writing `path`: a file that cannot be a save target is refused (its
// message shown), an existing one is asked about, a missing one may be written. A look at the name:
// the save's own open decides again.
bool mayWriteSaveTarget(QWidget* parent, const std::string& path);

} // namespace valkyn
