// Running one of the project's programs as a child process, with files for its streams.
#pragma once
#include <string>
#include <vector>

#include "support/container_builder.h"

struct ProgramResult {
    int status;      // exit status, or -1 when the process ended by a signal
    int signal;      // the signal that ended it, else 0
    Bytes output;    // what it wrote to standard output
};

// Runs `path` with `args`, standard input from `input`, standard output captured.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const Bytes& input);

// The same with standard output on an open descriptor (a pipe, say); output stays empty.
ProgramResult runProgramOnFd(const std::string& path, const std::vector<std::string>& args,
                             const Bytes& input, int outFd);

// A program left running, its standard input a pipe the test writes to.
struct StartedProgram {
    int pid;       // 0 when it could not be started
    int inputFd;   // write end of its standard input, -1 once closed
};

// Starts `path` with `args`, standard output on outFd, and SIGINT, SIGTERM and SIGHUP at
// their default disposition whatever the test runner's are.
StartedProgram startProgram(const std::string& path, const std::vector<std::string>& args, int outFd);
// Closes the input pipe if it is still open and waits for the program to end.
ProgramResult finishProgram(StartedProgram* program);

// A fresh, empty directory for one test's files, and file helpers.
std::string makeTempDir();
void writeFileBytes(const std::string& path, const Bytes& bytes);
Bytes readFileBytes(const std::string& path);
bool fileExists(const std::string& path);
