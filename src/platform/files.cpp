// File and signal services of the command lines, on POSIX.
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* openInputFile(const char* name) {
    FILE* file = fopen(name, "rb");
    if (!file) return nullptr;
    // Linux opens a directory for reading; its reads would only fail later.
    struct stat status;
    int statusRead = fstat(fileno(file), &status) == 0;
    if (!statusRead || S_ISDIR(status.st_mode)) {
        int reason = statusRead ? EISDIR : errno;
        fclose(file);
        errno = reason;
        return nullptr;
    }
    return file;
}

FILE* createOutputFile(const char* name) {
    // O_EXCL never opens an existing name, a symbolic link included; 0666 is narrowed by umask.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "wb");
    if (!file) close(fd);
    return file;
}

void ignoreBrokenPipe() {
    signal(SIGPIPE, SIG_IGN);
    // Past the file size limit a write fails with EFBIG once the signal is ignored.
    signal(SIGXFSZ, SIG_IGN);
}

int mappableInput(FILE* input, MappableFile* file) {
    struct stat status;
    int fd = fileno(input);
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    *file = MappableFile{fd, (uint64_t)status.st_size};
    return 1;
}

namespace {

int shrunkInputStatus = 1;
const char* shrunkInputMessage = nullptr;

// Async-signal-safe: write and _exit only. A bus error of any other kind is no lost page
// of the input: the default action then ends the process when the access faults again.
void exitOnLostPages(int signalNumber, siginfo_t* info, void*) {
    if (info->si_code != BUS_ADRERR) {
        signal(signalNumber, SIG_DFL);
        return;
    }
    if (shrunkInputMessage) {
        ssize_t ignored = write(STDERR_FILENO, shrunkInputMessage, strlen(shrunkInputMessage));
        (void)ignored;
    }
    _exit(shrunkInputStatus);
}

}  // namespace

void exitWhenMappedInputShrinks(int status, const char* message) {
    shrunkInputStatus = status;
    shrunkInputMessage = message;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = exitOnLostPages;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}
