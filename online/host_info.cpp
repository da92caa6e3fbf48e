#include "online/host_info.h"

#include "engine/text_utils.h"
#include "platform/sys/board_serial.h"
#include "platform/sys/computer_name.h"
#include "platform/sys/connectivity.h"

namespace valkyn {

std::string readComputerName()
{
    return sys::readComputerName();
}

std::string readBoardSerial(int /*apartment*/)
{
    // Most systems let only root read the board serial; the empty serial would give every other
    // user on every machine one identifier. The system's machine identifier, readable by all,
    // then stands in for it.
    std::string serial = sys::readBoardSerial();
    if (serial.empty())
        serial = sys::readMachineId();
    return serial;
}

bool IsInternetConnected()
{
    return sys::internetConnected();
}

std::string toUtf8(std::u16string_view text)
{
    return wideToUtf8(text);
}

} // namespace valkyn
