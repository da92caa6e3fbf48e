#pragma once
// The base board's serial number, read from the DMI data that the kernel exports in sysfs, and the
// system's machine identifier that stands in for it where the serial is readable by root only.
#include <filesystem>
#include <string>

namespace valkyn::sys {

// The serial from <root>/sys/class/dmi/id/board_serial with its line break removed; empty when the
// file is missing, unreadable (it is readable by root only on most systems) or not a plain file.
std::string readBoardSerial(const std::filesystem::path& root);

// The same from the root folder set below ("/" unless a test changed it).
std::string readBoardSerial();

// The system's machine identifier from <root>/etc/machine-id (readable by every user), read the
// same way; empty when there is none.
std::string readMachineId(const std::filesystem::path& root);
std::string readMachineId();

// Tests point the reader at a folder tree of their own; an empty path restores "/".
void setBoardSerialRoot(const std::filesystem::path& root);

} // namespace valkyn::sys
