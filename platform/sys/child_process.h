#pragma once
// Running further programs without a shell: a program path and an argument list, so that no
// argument can change what is run. Standard input is /dev/null, so a program that would ask a
// question fails instead of waiting.
#include <chrono>
#include <string>
#include <vector>

namespace valkyn::sys {

struct ProcessOutcome {
    bool started = false;  // the program could be run at all
    bool timedOut = false; // it was ended after the limit
    int exitCode = -1;     // its exit status; -1 when it did not exit normally
    std::string output;    // what it wrote to its standard output, up to the limit below
};

// Runs the program and waits for it, at most `limit` (then it is killed). Standard output is
// collected up to `maxOutputBytes`; standard error is discarded. `workingDir` empty: the caller's.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit, const std::string& workingDir = {},
                          std::size_t maxOutputBytes = 4 * 1024 * 1024);

// Starts the program in a session of its own and does not wait for it: it lives on when the
// caller exits. Its standard streams are /dev/null. True when the process was created.
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments);

} // namespace valkyn::sys
