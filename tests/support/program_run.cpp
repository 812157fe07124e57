// Child processes for end-to-end tests: posix_spawn with standard streams on files.
#include "support/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

// Runs programs for tests and collects how they ended. The one-shot runners write the input to a
// file in a temporary directory, spawn the program on it, wait, and remove the files; runProgram
// also reads back a file that took the output. startProgram instead leaves the program running
// with a pipe as its input, and finishProgram must follow it to close that pipe and reap the
// process. Both ways meet in spawnWith and waitForExit.
extern char** environ;

// mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. A
// failure gives an empty string.
std::string makeTempDir() {
    char pattern[] = "/tmp/qvtx-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? std::string(dir) : std::string();
}

void writeFileBytes(const std::string& path, const Bytes& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    // Empty input still creates the file, so a program reading it meets end of file at once.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

Bytes readFileBytes(const std::string& path) {
    Bytes bytes;
    FILE* file = fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty result as an empty file.
    if (!file) return bytes;
    uint8_t piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0) bytes.insert(bytes.end(), piece, piece + got);
    fclose(file);
    return bytes;
}

bool fileExists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &status) == 0;
}

namespace {

ProgramResult waitForExit(pid_t pid) {
    ProgramResult result = {-1, 0, {}};
    int wstatus = 0;
    pid_t waited;
    do waited = waitpid(pid, &wstatus, 0);
    while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (waited == pid && WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

// Spawns the program with the file actions given; 0 when it cannot start.
pid_t spawnWith(const std::string& path, const std::vector<std::string>& args,
                const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), actions, attributes, argv.data(), environ) != 0) return 0;
    return pid;
}

// Spawns the program with standard input from inPath and standard output on outFd.
ProgramResult spawnAndWait(const std::string& path, const std::vector<std::string>& args,
                           const std::string& inPath, int outFd) {
    ProgramResult result = {-1, 0, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens this file itself during the spawn. If that fails the spawn fails, and the
    // result stays at status -1 with no signal.
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t pid = spawnWith(path, args, &actions, nullptr);
    if (pid) result = waitForExit(pid);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

}  // namespace

ProgramResult runProgramOnFd(const std::string& path, const std::vector<std::string>& args,
                             const Bytes& input, int outFd) {
    std::string dir = makeTempDir();
    std::string inPath = dir + "/stdin";
    writeFileBytes(inPath, input);
    ProgramResult result = spawnAndWait(path, args, inPath, outFd);
    unlink(inPath.c_str());
    rmdir(dir.c_str());
    return result;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const Bytes& input) {
    std::string dir = makeTempDir();
    std::string inPath = dir + "/stdin";
    std::string outPath = dir + "/stdout";
    writeFileBytes(inPath, input);
    // With a file for output, the program can write any amount without anyone draining it, and the
    // bytes are read once it has ended.
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ProgramResult result = spawnAndWait(path, args, inPath, outFd);
    if (outFd >= 0) close(outFd);
    result.output = readFileBytes(outPath);
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    rmdir(dir.c_str());
    return result;
}

StartedProgram startProgram(const std::string& path, const std::vector<std::string>& args, int outFd) {
    StartedProgram program = {0, -1};
    int pipeFds[2];
    // Close-on-exec keeps the child from inheriting the write end, which would hold its own input
    // open and keep end of file from ever coming. The copy that dup2 makes on descriptor 0 does
    // not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    program.pid = spawnWith(path, args, &actions, &attributes);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child should hold the read end, so that writing to the pipe fails once the program
    // is gone instead of filling a pipe nobody reads.
    close(pipeFds[0]);
    if (program.pid) program.inputFd = pipeFds[1];
    else close(pipeFds[1]);
    return program;
}

ProgramResult finishProgram(StartedProgram* program) {
    // The close comes before the wait, because a program that reads to end of file would otherwise
    // never finish. Both fields are reset, so a second call closes nothing and returns status -1.
    if (program->inputFd >= 0) close(program->inputFd);
    program->inputFd = -1;
    if (!program->pid) return ProgramResult{-1, 0, {}};
    ProgramResult result = waitForExit(program->pid);
    program->pid = 0;
    return result;
}
