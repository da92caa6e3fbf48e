#pragma once
// Running further programs without a shell: a program path and an argument list, so that no
// argument can change what is run. Standard input is /dev/null, so a program that would ask a
// question fails instead of waiting.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn::sys {

struct ProcessOutcome {
    bool started = false;   // the program could be run at all
    bool timedOut = false;  // it was ended after the limit
    bool stopped = false;   // the reader of its output asked to end it, and it was killed
    int exitCode = -1;      // its exit status; -1 when it did not exit normally
    std::string output;     // runProcess: what it wrote to its standard output, up to the limit
    bool outputCut = false; // runProcess: it wrote more than the limit; `output` is only its start
};

// Takes each piece of standard output as it arrives; false ends the program (it is killed).
using OutputReader = std::function<bool(std::string_view piece)>;

// Runs the program and waits for it, at most `limit` (then it is killed), handing its standard
// output to `read` as it comes, so that output of any length can be read whole. Standard error is
// discarded. `workingDir` empty: the caller's. When `read` throws, the program is killed and
// reaped before the exception leaves.
ProcessOutcome streamProcess(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit, const OutputReader& read,
                             const std::string& workingDir = {});

// The same, with standard output collected up to `maxOutputBytes`; output past that is read and
// dropped, and `outputCut` says so.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit, const std::string& workingDir = {},
                          std::size_t maxOutputBytes = 4 * 1024 * 1024);

// Starts the program in a session of its own and does not wait for it: it lives on when the
// caller exits. Its standard streams are /dev/null. True when the process was created.
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments);

} // namespace valkyn::sys
