// Child processes for end-to-end tests: posix_spawn with standard streams on files.
#include "support/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

std::string makeTempDir() {
    char pattern[] = "/tmp/qvtx-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? std::string(dir) : std::string();
}

void writeFileBytes(const std::string& path, const Bytes& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

Bytes readFileBytes(const std::string& path) {
    Bytes bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    uint8_t piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0) bytes.insert(bytes.end(), piece, piece + got);
    fclose(file);
    return bytes;
}

bool fileExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

namespace {

// Spawns the program with standard input from inPath and standard output on outFd.
ProgramResult spawnAndWait(const std::string& path, const std::vector<std::string>& args,
                           const std::string& inPath, int outFd) {
    ProgramResult result = {-1, 0, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        pid_t waited;
        do waited = waitpid(pid, &wstatus, 0);
        while (waited < 0 && errno == EINTR);
        if (waited == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
        else if (waited == pid && WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    }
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
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ProgramResult result = spawnAndWait(path, args, inPath, outFd);
    if (outFd >= 0) close(outFd);
    result.output = readFileBytes(outPath);
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    rmdir(dir.c_str());
    return result;
}
