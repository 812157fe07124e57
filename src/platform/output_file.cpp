// Output files on POSIX: O_EXCL creation, a temporary name beside the target for
// replacing, and removal on failure or on a signal that ends the process.
#include "platform/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler may remove: only the file this process created, recognised by
// its device and inode, so that a name taken over by someone else is left alone.
struct PendingOutput {
    char path[PATH_MAX];     // the file created: the name itself, or the temporary file
    char target[PATH_MAX];   // the name it takes when replacing
    dev_t device;
    ino_t inode;
    int replace;
    FILE* file;
    volatile sig_atomic_t armed;
};

PendingOutput pending;

void removeIfOurs() {
    struct stat status;
    if (lstat(pending.path, &status) == 0 && status.st_dev == pending.device &&
        status.st_ino == pending.inode)
        unlink(pending.path);
}

// Async-signal-safe: lstat, unlink, sigaction and raise only. The signal stays blocked
// until the handler returns, and then ends the process the way it would have.
void removeOnSignal(int signalNumber) {
    if (pending.armed) removeIfOurs();
    pending.armed = 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    raise(signalNumber);
}

void installHandlers() {
    for (int signalNumber : cleanupSignals) {
        struct sigaction old;
        // A signal ignored by whoever started us (nohup, a background shell) stays ignored.
        if (sigaction(signalNumber, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = removeOnSignal;
        sigemptyset(&action.sa_mask);
        for (int other : cleanupSignals) sigaddset(&action.sa_mask, other);
        sigaction(signalNumber, &action, nullptr);
    }
}

int createExclusive(const char* path) {
    // O_EXCL never opens an existing name, a symbolic link included; 0666 is narrowed by umask.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// A new file named ".NAME.PID-N.part" beside name.
int createTemporaryBeside(const char* name) {
    const char* slash = strrchr(name, '/');
    int directoryLength = slash ? (int)(slash + 1 - name) : 0;
    const char* base = name + directoryLength;
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        int length = snprintf(pending.path, sizeof pending.path, "%.*s.%s.%ld-%u.part",
                              directoryLength, name, base, (long)getpid(), attempt);
        if (length < 0 || (size_t)length >= sizeof pending.path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = createExclusive(pending.path);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int openDescriptor(const char* name, int replace) {
    if (strlen(name) >= sizeof pending.target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(pending.target, name);
    if (!replace) {
        strcpy(pending.path, name);
        return createExclusive(name);
    }
    // Found now rather than when the finished file cannot take the name. Only a file or a
    // symbolic link is replaced: renaming over a device or a pipe would take its name away.
    struct stat status;
    if (lstat(name, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EEXIST;
        return -1;
    }
    return createTemporaryBeside(name);
}

}  // namespace

FILE* openOutputFile(const char* name, int replace) {
    if (pending.file) {
        errno = EBUSY;
        return nullptr;
    }
    installHandlers();
    // No signal between creating the file and recording it.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signalNumber : cleanupSignals) sigaddset(&blocked, signalNumber);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    int fd = openDescriptor(name, replace);
    FILE* file = nullptr;
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0) {
        pending.device = status.st_dev;
        pending.inode = status.st_ino;
        pending.replace = replace;
        pending.armed = 1;
        file = fdopen(fd, "wb");
    }
    int reason = errno;
    if (!file && fd >= 0) {
        if (pending.armed) removeIfOurs();
        pending.armed = 0;
        close(fd);
    }
    pending.file = file;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
    return file;
}

int commitOutputFile(FILE* file) {
    if (!file || file != pending.file) {
        errno = EINVAL;
        return 0;
    }
    pending.file = nullptr;
    int ok = fclose(file) == 0;
    if (ok && pending.replace) ok = rename(pending.path, pending.target) == 0;
    int reason = errno;
    if (!ok) removeIfOurs();
    pending.armed = 0;
    errno = reason;
    return ok;
}

void discardOutputFile(FILE* file) {
    if (!file || file != pending.file) return;
    pending.file = nullptr;
    fclose(file);
    removeIfOurs();
    pending.armed = 0;
}
