// Runs a program as a user would from a shell: its arguments, what it prints on its two
// outputs, and its exit code; or starts it to run alongside the test and stops it with a signal.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace koru::test {

struct ProgramResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out, err;
};

ProgramResult runProgram(const std::string &program, const std::vector<std::string> &arguments);

class RunningProgram
{
public:
    // Starts the program with its standard output going to `outFile`.
    RunningProgram(const std::string &program, const std::vector<std::string> &arguments, const std::string &outFile);
    ~RunningProgram(); // kills it if still running
    // Sends `signal` and waits for the exit code.
    int stop(int signal);
    // Waits for the program to end by itself; its exit code.
    int wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace koru::test
