// The read-ahead stream: a reader thread fills a list of pieces ahead of the frame loop
// while it has room, and otherwise reads straight into the frame loop's own buffer when
// it asks. Bytes leave in exactly the order they were read; a read error or the end of
// input reaches the frame loop only after every byte before it.
#include "container/read_ahead.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container/frame_tracker.h"
#include "platform/threads.h"

namespace {

enum : uint32_t { pieceCapacity = 1u << 20, pipeCapacity = 1u << 20 };

struct Piece {
    Piece* next;
    uint32_t filled;   // bytes read into it; written by the reader only
    uint32_t taken;    // bytes delivered from it; written by the frame loop only
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct ReadAhead {
    int fd;
    int ownsFd;
    int wake[2];              // written once at close, to end a wait for input
    pthread_mutex_t lock;
    pthread_cond_t toReader;
    pthread_cond_t toCaller;
    PlatformThread thread;

    Piece* head;
    Piece* tail;
    uint64_t readPos;         // bytes taken from fd
    uint64_t delivered;       // bytes handed to the stream's caller
    uint64_t room;            // granted read-ahead beyond grantedAt
    uint64_t grantedAt;       // where the frame loop stood when it granted the room
    FrameTracker tracker;

    // A caller waiting with nothing held: its buffer, which the reader fills directly.
    uint8_t* target;
    size_t targetSize;
    size_t targetFilled;
    int targetDone;

    int atEnd;
    int failed;
    int closing;
};

// The offset up to which the reader may read ahead of the caller: within the room, and
// not past the end of the first group that ends after where the frame loop stood.
uint64_t aheadLimit(ReadAhead* r) {
    if (r->room == 0) return r->delivered;
    uint64_t limit = r->grantedAt + r->room;
    FrameTracker* t = &r->tracker;
    dropGroupEndsUpTo(t, r->grantedAt);
    if (t->groupEndCount > 0) {
        if (t->groupEnds[0] < limit) limit = t->groupEnds[0];
    } else if (t->stopped) {
        return r->delivered;
    } else if (r->readPos + t->elementLeft < limit) {
        // Until the next group's end is known, read one item at a time: everything up to
        // it lies before that end.
        limit = r->readPos + t->elementLeft;
    }
    return limit;
}

enum : ssize_t { readClosing = -2, readNothingYet = -3 };

// Waits for fd to be readable (1), or, when wait is 0, finds nothing to read at once
// (readNothingYet); readClosing when the stream is being closed.
ssize_t waitForInput(ReadAhead* r, int wait) {
    struct pollfd fds[2] = {{r->fd, POLLIN, 0}, {r->wake[0], POLLIN, 0}};
    for (;;) {
        int ready = poll(fds, 2, wait ? -1 : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return 1;   // let read report it
        if (fds[1].revents) return readClosing;
        if (ready == 0) return readNothingYet;
        return 1;
    }
}

// One read from fd into bytes: the bytes read, 0 at the end of input, -1 on error, or
// what waitForInput gave instead of input.
ssize_t readSome(ReadAhead* r, uint8_t* bytes, size_t n, int wait) {
    for (;;) {
        ssize_t ready = waitForInput(r, wait);
        if (ready != 1) return ready;
        ssize_t got = read(r->fd, bytes, n);
        if (got >= 0) return got;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

// Bytes read and not yet delivered that sit in pieces; the lock is held.
uint64_t heldBytes(const ReadAhead* r) { return r->readPos - r->delivered - r->targetFilled; }

// Called with the lock held after a read of got bytes (or its end or failure).
void recordRead(ReadAhead* r, const uint8_t* bytes, ssize_t got) {
    if (got > 0) {
        trackFrames(&r->tracker, bytes, (uint64_t)got);
        r->readPos += (uint64_t)got;
    } else if (got == 0) {
        r->atEnd = 1;
    } else if (got == -1) {
        r->failed = 1;
    } else if (got == readClosing) {
        r->closing = 1;
    }
}

void* readerLoop(void* argument) {
    ReadAhead* r = static_cast<ReadAhead*>(argument);
    pthread_mutex_lock(&r->lock);
    while (!r->closing && !r->atEnd && !r->failed) {
        if (r->target && !r->targetDone && heldBytes(r) == 0) {
            // The caller waits with nothing held: fill its buffer directly.
            // The first read waits for input; later ones take only what is there at once,
            // so a producer that pauses gets what it sent used at once.
            uint8_t* into = r->target + r->targetFilled;
            size_t n = r->targetSize - r->targetFilled;
            int wait = r->targetFilled == 0;
            pthread_mutex_unlock(&r->lock);
            ssize_t got = readSome(r, into, n, wait);
            pthread_mutex_lock(&r->lock);
            recordRead(r, into, got);
            if (got > 0) r->targetFilled += (size_t)got;
            if (got <= 0 || r->targetFilled == r->targetSize) {
                r->targetDone = 1;
                pthread_cond_signal(&r->toCaller);
            }
            continue;
        }
        uint64_t limit = aheadLimit(r);
        if (limit <= r->readPos) {
            pthread_cond_wait(&r->toReader, &r->lock);
            continue;
        }
        Piece* piece = r->tail;
        if (!piece || piece->filled == pieceCapacity) {
            piece = static_cast<Piece*>(malloc(sizeof(Piece) + pieceCapacity));
            if (!piece) {
                // No memory to read ahead: serve the caller's requests only.
                r->room = 0;
                continue;
            }
            piece->next = nullptr;
            piece->filled = 0;
            piece->taken = 0;
            if (r->tail) r->tail->next = piece;
            else r->head = piece;
            r->tail = piece;
        }
        uint64_t n = limit - r->readPos;
        if (n > pieceCapacity - piece->filled) n = pieceCapacity - piece->filled;
        uint8_t* into = piece->bytes() + piece->filled;
        pthread_mutex_unlock(&r->lock);
        ssize_t got = readSome(r, into, (size_t)n, 1);
        pthread_mutex_lock(&r->lock);
        recordRead(r, into, got);
        if (got > 0) piece->filled += (uint32_t)got;
        pthread_cond_signal(&r->toCaller);
    }
    pthread_cond_signal(&r->toCaller);
    pthread_mutex_unlock(&r->lock);
    return nullptr;
}

// Moves held bytes to the caller; the lock is held. Frees the pieces used up.
size_t takeHeld(ReadAhead* r, uint8_t* bytes, size_t size) {
    size_t copied = 0;
    while (copied < size && r->head) {
        Piece* piece = r->head;
        size_t n = piece->filled - piece->taken;
        if (n > size - copied) n = size - copied;
        memcpy(bytes + copied, piece->bytes() + piece->taken, n);
        piece->taken += (uint32_t)n;
        copied += n;
        if (piece->taken < piece->filled) break;
        if (piece == r->tail && piece->filled < pieceCapacity) break;   // still filling
        r->head = piece->next;
        if (!r->head) r->tail = nullptr;
        free(piece);
    }
    return copied;
}

ssize_t readAheadRead(void* cookie, char* buffer, size_t size) {
    ReadAhead* r = static_cast<ReadAhead*>(cookie);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
    pthread_mutex_lock(&r->lock);
    size_t copied = 0;
    while (size > 0) {
        copied = takeHeld(r, bytes, size);
        if (copied > 0 || r->atEnd || r->failed || r->closing) break;
        // Nothing held: the reader fills this buffer itself. It is left only once the
        // reader is not reading into it, or when the reader has come to hold bytes first.
        r->target = bytes;
        r->targetSize = size;
        r->targetFilled = 0;
        r->targetDone = 0;
        pthread_cond_signal(&r->toReader);
        while (!r->targetDone && !r->atEnd && !r->failed && !r->closing &&
               !(r->targetFilled == 0 && heldBytes(r) > 0))
            pthread_cond_wait(&r->toCaller, &r->lock);
        copied = r->targetFilled;
        r->target = nullptr;
        r->targetFilled = 0;
        if (copied > 0) break;
        // Held bytes or the end of input: the next round takes the bytes first.
    }
    r->delivered += copied;
    int failed = r->failed && copied == 0;
    pthread_cond_signal(&r->toReader);
    pthread_mutex_unlock(&r->lock);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)copied;
}

// Ends the reader thread and frees everything; the result is that of closing fd.
int destroyReadAhead(ReadAhead* r) {
    pthread_mutex_lock(&r->lock);
    r->closing = 1;
    pthread_cond_signal(&r->toReader);
    pthread_mutex_unlock(&r->lock);
    char one = 1;
    ssize_t ignored = write(r->wake[1], &one, 1);
    (void)ignored;
    joinThread(&r->thread);
    while (r->head) {
        Piece* next = r->head->next;
        free(r->head);
        r->head = next;
    }
    close(r->wake[0]);
    close(r->wake[1]);
    int result = r->ownsFd ? close(r->fd) : 0;
    pthread_mutex_destroy(&r->lock);
    pthread_cond_destroy(&r->toReader);
    pthread_cond_destroy(&r->toCaller);
    free(r);
    return result;
}

// The read-ahead streams open now, so that a grant finds its state.
enum { maxOpenStreams = 8 };
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
FILE* openStreams[maxOpenStreams];
ReadAhead* openStates[maxOpenStreams];

ReadAhead* stateOf(FILE* stream) {
    for (int i = 0; i < maxOpenStreams; i++)
        if (openStreams[i] == stream) return openStates[i];
    return nullptr;
}

int closeAndForget(void* cookie) {
    pthread_mutex_lock(&registryLock);
    for (int i = 0; i < maxOpenStreams; i++)
        if (openStates[i] == cookie) {
            openStreams[i] = nullptr;
            openStates[i] = nullptr;
        }
    pthread_mutex_unlock(&registryLock);
    return destroyReadAhead(static_cast<ReadAhead*>(cookie));
}

}  // namespace

FILE* openReadAheadStream(int fd, int ownsFd) {
    ReadAhead* r = static_cast<ReadAhead*>(calloc(1, sizeof(ReadAhead)));
    if (!r) return nullptr;
    r->fd = fd;
    initFrameTracker(&r->tracker);
    if (pipe2(r->wake, O_CLOEXEC) != 0) {
        free(r);
        return nullptr;
    }
    pthread_mutex_init(&r->lock, nullptr);
    pthread_cond_init(&r->toReader, nullptr);
    pthread_cond_init(&r->toCaller, nullptr);
    if (!startThread(&r->thread, readerLoop, r)) {
        close(r->wake[0]);
        close(r->wake[1]);
        pthread_mutex_destroy(&r->lock);
        pthread_cond_destroy(&r->toReader);
        pthread_cond_destroy(&r->toCaller);
        free(r);
        return nullptr;
    }

    // Until the stream is set up, fd is the caller's to close.
    cookie_io_functions_t functions = {readAheadRead, nullptr, nullptr, closeAndForget};
    pthread_mutex_lock(&registryLock);
    int slot = -1;
    for (int i = 0; i < maxOpenStreams && slot < 0; i++)
        if (!openStreams[i]) slot = i;
    FILE* stream = slot >= 0 ? fopencookie(r, "rb", functions) : nullptr;
    if (stream) {
        openStreams[slot] = stream;
        openStates[slot] = r;
    }
    pthread_mutex_unlock(&registryLock);
    if (!stream) {
        destroyReadAhead(r);
        return nullptr;
    }
    r->ownsFd = ownsFd;
    return stream;
}

// Bytes delivered into the stream's own buffer that its reader has not taken yet.
static uint64_t unreadBuffered(FILE* stream) {
#ifdef __GLIBC__
    return (uint64_t)(stream->_IO_read_end - stream->_IO_read_ptr);
#else
    (void)stream;
    return 0;
#endif
}

FILE* readAheadIfStreamed(FILE* input) {
    struct stat status;
    if (fstat(fileno(input), &status) != 0 || S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        return input;
    // Above the standard descriptors, so a closed one is not taken over.
    int fd = fcntl(fileno(input), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return input;
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the producer write on in bigger steps while the reader is busy.
    if (S_ISFIFO(status.st_mode)) (void)fcntl(fd, F_SETPIPE_SZ, pipeCapacity);
#endif
    FILE* stream = openReadAheadStream(fd, 1);
    if (!stream) {
        close(fd);
        return input;
    }
    if (input != stdin) fclose(input);
    return stream;
}

void grantReadAhead(FILE* stream, uint64_t room) {
    pthread_mutex_lock(&registryLock);
    ReadAhead* r = stateOf(stream);
    if (r) {
        pthread_mutex_lock(&r->lock);
        r->room = room;
        r->grantedAt = r->delivered - unreadBuffered(stream);
        pthread_cond_signal(&r->toReader);
        pthread_mutex_unlock(&r->lock);
    }
    pthread_mutex_unlock(&registryLock);
}

uint64_t readAheadPositionForTesting(FILE* stream) {
    uint64_t position = 0;
    pthread_mutex_lock(&registryLock);
    ReadAhead* r = stateOf(stream);
    if (r) {
        pthread_mutex_lock(&r->lock);
        position = r->readPos;
        pthread_mutex_unlock(&r->lock);
    }
    pthread_mutex_unlock(&registryLock);
    return position;
}
