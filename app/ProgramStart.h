#pragma once

#include <optional>

// How the interface server was asked to run.
struct RunOptions {
    int kind = 1;  // door lock
    bool service = false;
    bool checkConfig = false;  // check the settings and end (RunConfigCheck)
};

// Reads the command line of `program` (vorpade or vorpaded; both take the same options) into
// `run`, setting the data directory when --data names one. Gives the exit status when the
// program ends here (--help, --version, a wrong option or a data directory that cannot be made).
std::optional<int> ReadCommandLine(int argc, char** argv, const char* program, RunOptions& run);

// What the process needs before any service starts: the log echoed to stderr for a service, the
// shutdown signals caught, the file-handle allowance raised, a write past the file-size limit or
// to a reader that went away failing instead of killing the process.
void PrepareProcess(bool service);
