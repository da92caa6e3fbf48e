#pragma once
// What the online client reports about this computer, and whether the internet looks reachable.
#include <string>
#include <string_view>

namespace valkyn {

// The computer's host name; empty when the system call fails.
std::string readComputerName();

// The base board's serial number; when it cannot be read (the DMI file is readable by root only on
// most systems), the system's machine identifier in its place; an empty text when neither can be
// read. The apartment flag is kept for the callers' sake; this platform has no apartments.
std::string readBoardSerial(int apartment);

// The connectivity probe: false only when the system says that the internet is not reachable;
// true when it is, and when the probe cannot tell.
bool IsInternetConnected();

// UTF-8 of a UTF-16 text.
std::string toUtf8(std::u16string_view text);

} // namespace valkyn
