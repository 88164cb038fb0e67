// Running an outside program: no shell, the arguments as a list, standard input from
// /dev/null, waited for to the end. Its standard output and standard error are kept (up
// to a limit each) so a failure can be told with the program's own words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct PDProcessResult {
    bool started = false;     // false: the program could not be run (error says why)
    int exitStatus = -1;      // when it exited
    int signal = 0;           // when a signal ended it
    std::string standardOutput;
    std::string standardError;
    std::string error;        // why it did not start
    bool outputLimitExceeded = false; // stopped: its output passed the limit

    bool succeeded() const { return started && signal == 0 && exitStatus == 0 && !outputLimitExceeded && error.empty(); }
    // "exit status 2: <standard error>", "killed by signal 9", "cannot run /x: ...".
    std::string failureDescription() const;
};

struct PDProcessOptions {
    std::string workingDirectory;  // empty: the current one
    // Standard output goes to this new file (created 0600, never through a link) instead
    // of standardOutput.
    std::string outputPath;
    // The most kept of each output; a program whose output to outputPath passes it is
    // killed and marked outputLimitExceeded.
    std::size_t outputLimit = 1 << 20;
};

namespace PDProcess {

// Runs program (a path; no search of PATH) with arguments and waits for it.
PDProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                    const PDProcessOptions& options = {});

} // namespace PDProcess
