#pragma once
// What the command line asks of the program before anything starts: to run (on the device of the
// first argument, if any), or only to show the usage or the version. An argument that begins
// with "-" is an option, never a device's instance id.
#include <string>
#include <vector>

namespace valkyn {

struct CommandLineRequest {
    enum Kind { Run, Help, Version, Invalid } kind = Run;
    std::string option; // the option that was not understood (Invalid)
};

// `arguments` are those after the program's name.
CommandLineRequest parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText();
std::string versionText();

} // namespace valkyn
