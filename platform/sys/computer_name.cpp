#include "platform/sys/computer_name.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace valkyn::sys {

std::string readComputerName()
{
#ifdef HOST_NAME_MAX
    char name[HOST_NAME_MAX + 1] = {};
#else
    char name[256] = {};
#endif
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    // POSIX leaves termination open when the name was cut; the last byte is always ours.
    name[sizeof name - 1] = '\0';
    return std::string(name, ::strnlen(name, sizeof name));
}

} // namespace valkyn::sys
