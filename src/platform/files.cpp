// File and signal services of the command lines, on POSIX.
#include "platform/files.h"

#include <cerrno>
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
