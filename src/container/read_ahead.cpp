// The read-ahead stream: a reader thread fills a list of large pieces ahead of the frame
// loop while it has room; when it has none, the frame loop reads the descriptor itself.
// Either side wakes the other only when that one waits and what it waits for is there,
// so a pipe at full speed costs no hand-off per read. Bytes leave in exactly the order
// they were read; a read error or the end of input reaches the frame loop only after
// every byte before it.
#include "container/read_ahead.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "container/frame_tracker.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace {

enum : uint32_t { pieceCapacity = (1u << 20) - 64, pipeCapacity = 1u << 20 };
// A piece with its header fills whole pages.
enum : uint64_t { pieceBlockSize = 1u << 20 };
// Room freed by the frame loop wakes a waiting reader only in steps of this much (or a
// quarter of the room, if smaller): waking it for every few bytes would cost a hand-off
// per small read.
enum : uint64_t { wakeStep = 256u << 10 };

struct Piece {
    Piece* next;
    uint32_t filled;   // bytes read into it; changed under the lock
    uint32_t taken;    // bytes delivered from it; written by the frame loop only
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

}  // namespace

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
    Piece* pool;              // used-up pieces kept, so refilling faults no pages in
    uint64_t poolCount;
    uint64_t readPos;         // bytes taken from fd
    uint64_t delivered;       // bytes handed to the caller
    uint64_t room;            // granted read-ahead beyond where the caller stands
    uint64_t grantedAt;       // where the caller stood when it granted the room
    FrameTracker tracker;

    uint64_t wantedPos;       // a waiting caller is woken once readPos reaches this
    int callerWaiting;
    int readerWaiting;
    int readerReading;        // the reader is in a read of fd, outside the lock
    int callerReading;        // the caller is, and the reader leaves fd alone
    int usedThroughStream;    // something was read through the stdio stream

    int atEnd;
    int failed;
    int closing;
};

namespace {

// Where the caller stands. Through the stdio stream, bytes may sit in its buffer that the
// caller has not taken: only the position it gave counts then.
uint64_t standing(const ReadAhead* r) {
    if (r->usedThroughStream) return r->grantedAt;
    return r->delivered > r->grantedAt ? r->delivered : r->grantedAt;
}

// The offset up to which the reader may read ahead: within the room, and not past the end
// of the first group that ends after where the caller stands. At or below readPos when it
// may read nothing now.
uint64_t aheadLimit(ReadAhead* r) {
    if (r->room == 0) return r->readPos;
    uint64_t from = standing(r);
    uint64_t limit = from + r->room;
    FrameTracker* t = &r->tracker;
    dropGroupEndsUpTo(t, from);
    if (t->groupEndCount > 0) {
        if (t->groupEnds[0] < limit) limit = t->groupEnds[0];
    } else if (t->stopped) {
        return r->readPos;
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
ssize_t readSome(ReadAhead* r, uint8_t* bytes, size_t n) {
    for (;;) {
        ssize_t ready = waitForInput(r, 1);
        if (ready != 1) return ready;
        ssize_t got = read(r->fd, bytes, n);
        if (got >= 0) return got;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

// Bytes read and not yet delivered; they all sit in pieces. The lock is held here and in
// every function below that takes a ReadAhead, unless it says otherwise.
uint64_t heldBytes(const ReadAhead* r) { return r->readPos - r->delivered; }

// After a read of got bytes (or its end or failure).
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

// The piece to read into next: the tail while it has space, else a new one; null when
// there is no memory for one.
Piece* pieceToFill(ReadAhead* r) {
    if (r->tail && r->tail->filled < pieceCapacity) return r->tail;
    Piece* piece = r->pool;
    if (piece) {
        r->pool = piece->next;
        r->poolCount--;
    } else {
        piece = static_cast<Piece*>(mapPages(pieceBlockSize));
        if (!piece) return nullptr;
    }
    piece->next = nullptr;
    piece->filled = 0;
    piece->taken = 0;
    if (r->tail) r->tail->next = piece;
    else r->head = piece;
    r->tail = piece;
    return piece;
}

// Keeps a used-up piece for reuse while the held bytes and the pool together stay within
// the room (one piece is always kept); otherwise gives its pages back at once, since a
// block group may be taking the memory that held bytes leave.
void retirePiece(ReadAhead* r, Piece* piece) {
    uint64_t kept = (r->poolCount + 1) * pieceBlockSize + heldBytes(r);
    if (r->poolCount == 0 || kept <= r->room) {
        piece->next = r->pool;
        r->pool = piece;
        r->poolCount++;
    } else {
        unmapPages(piece, pieceBlockSize);
    }
}

// Gives back the pooled pieces beyond what the room allows.
void trimPool(ReadAhead* r) {
    while (r->poolCount > 1 && r->poolCount * pieceBlockSize + heldBytes(r) > r->room) {
        Piece* piece = r->pool;
        r->pool = piece->next;
        r->poolCount--;
        unmapPages(piece, pieceBlockSize);
    }
}

// Counts up to n held bytes as delivered; retires the pieces used up but never the one
// still being filled.
uint64_t consumeHeld(ReadAhead* r, uint64_t n) {
    uint64_t done = 0;
    while (done < n && r->head) {
        Piece* piece = r->head;
        uint64_t step = piece->filled - piece->taken;
        if (step > n - done) step = n - done;
        piece->taken += (uint32_t)step;
        r->delivered += step;
        done += step;
        if (piece->taken < piece->filled) break;
        if (piece == r->tail && piece->filled < pieceCapacity) break;   // still filling
        r->head = piece->next;
        if (!r->head) r->tail = nullptr;
        retirePiece(r, piece);
    }
    return done;
}

// Wakes a waiting reader when it may read a useful amount.
void nudgeReader(ReadAhead* r) {
    if (!r->readerWaiting) return;
    uint64_t limit = aheadLimit(r);
    if (limit <= r->readPos) return;
    uint64_t step = r->room / 4 < wakeStep ? r->room / 4 : wakeStep;
    // A limit set by the framing rather than the room is all it may read: wake it for that.
    if (limit - r->readPos >= step || limit < standing(r) + r->room)
        pthread_cond_signal(&r->toReader);
}

// The caller reads fd itself into bytes when nothing is held and the reader may not read:
// no hand-off at all. Returns what readSome gave; the bytes read count as delivered only
// when deliver is set, else they are held in the tail piece that bytes points into.
ssize_t callerRead(ReadAhead* r, uint8_t* bytes, uint64_t n, int deliver) {
    r->callerReading = 1;
    pthread_mutex_unlock(&r->lock);
    ssize_t got = readSome(r, bytes, (size_t)n);
    pthread_mutex_lock(&r->lock);
    r->callerReading = 0;
    recordRead(r, bytes, got);
    if (got > 0 && deliver) r->delivered += (uint64_t)got;
    return got;
}

// Waits for the reader to bring the bytes up to wanted (or to stop short of them).
void waitForReader(ReadAhead* r, uint64_t wanted) {
    r->wantedPos = wanted;
    r->callerWaiting = 1;
    if (r->readerWaiting) pthread_cond_signal(&r->toReader);
    pthread_cond_wait(&r->toCaller, &r->lock);
    r->callerWaiting = 0;
}

// The reader can bring more bytes without the caller reading fd itself.
bool readerCanBring(ReadAhead* r) { return r->readerReading || aheadLimit(r) > r->readPos; }

bool stoppedReading(const ReadAhead* r) { return r->atEnd || r->failed || r->closing; }

// Delivers at least one byte and at most n into bytes; 0 only at the end of input, on
// failure or when closing. Waits, if it must, for the reader to hold `wanted` bytes.
// Copies up to n held bytes a piece at a time, the lock released while each is copied so
// that the reader is not held up: it only adds bytes beyond them, and only the caller
// retires pieces.
uint64_t copyHeld(ReadAhead* r, uint8_t* bytes, uint64_t n) {
    uint64_t done = 0;
    while (done < n && r->head) {
        Piece* piece = r->head;
        uint64_t step = piece->filled - piece->taken;
        if (step > n - done) step = n - done;
        if (step == 0) break;
        const uint8_t* from = piece->bytes() + piece->taken;
        pthread_mutex_unlock(&r->lock);
        memcpy(bytes + done, from, (size_t)step);
        pthread_mutex_lock(&r->lock);
        consumeHeld(r, step);
        done += step;
    }
    return done;
}

uint64_t takeSome(ReadAhead* r, uint8_t* bytes, uint64_t n, uint64_t wanted) {
    for (;;) {
        uint64_t copied = copyHeld(r, bytes, n);
        if (copied > 0) {
            nudgeReader(r);
            return copied;
        }
        if (stoppedReading(r)) return 0;
        if (!readerCanBring(r)) {
            ssize_t got = callerRead(r, bytes, n, 1);
            if (got > 0) {
                nudgeReader(r);
                return (uint64_t)got;
            }
            continue;
        }
        waitForReader(r, r->delivered + wanted);
    }
}

void* readerLoop(void* argument) {
    ReadAhead* r = static_cast<ReadAhead*>(argument);
    pthread_mutex_lock(&r->lock);
    while (!stoppedReading(r)) {
        uint64_t limit = aheadLimit(r);
        if (limit <= r->readPos || r->callerReading) {
            // A caller waiting for bytes beyond the limit reads them itself.
            if (r->callerWaiting) pthread_cond_signal(&r->toCaller);
            r->readerWaiting = 1;
            pthread_cond_wait(&r->toReader, &r->lock);
            r->readerWaiting = 0;
            continue;
        }
        Piece* piece = pieceToFill(r);
        if (!piece) {
            // No memory to read ahead: the caller reads for itself.
            r->room = 0;
            continue;
        }
        uint64_t n = limit - r->readPos;
        if (n > pieceCapacity - piece->filled) n = pieceCapacity - piece->filled;
        uint8_t* into = piece->bytes() + piece->filled;
        r->readerReading = 1;
        pthread_mutex_unlock(&r->lock);
        ssize_t got = readSome(r, into, (size_t)n);
        pthread_mutex_lock(&r->lock);
        r->readerReading = 0;
        recordRead(r, into, got);
        if (got > 0) piece->filled += (uint32_t)got;
        if (r->callerWaiting && (r->readPos >= r->wantedPos || got <= 0))
            pthread_cond_signal(&r->toCaller);
    }
    pthread_cond_signal(&r->toCaller);
    pthread_mutex_unlock(&r->lock);
    return nullptr;
}

ssize_t readAheadRead(void* cookie, char* buffer, size_t size) {
    ReadAhead* r = static_cast<ReadAhead*>(cookie);
    pthread_mutex_lock(&r->lock);
    r->usedThroughStream = 1;
    // The stream asks for its buffer's worth; a pipe that pauses gets what it sent used.
    uint64_t copied = size > 0 ? takeSome(r, reinterpret_cast<uint8_t*>(buffer), size, 1) : 0;
    int failed = r->failed && copied == 0;
    pthread_mutex_unlock(&r->lock);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)copied;
}

void unmapPieces(Piece* piece) {
    while (piece) {
        Piece* next = piece->next;
        unmapPages(piece, pieceBlockSize);
        piece = next;
    }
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
    unmapPieces(r->head);
    unmapPieces(r->pool);
    close(r->wake[0]);
    close(r->wake[1]);
    int result = r->ownsFd ? close(r->fd) : 0;
    pthread_mutex_destroy(&r->lock);
    pthread_cond_destroy(&r->toReader);
    pthread_cond_destroy(&r->toCaller);
    free(r);
    return result;
}

// The read-ahead streams open now, so that the frame loop finds their state.
enum { maxOpenStreams = 8 };
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
FILE* openStreams[maxOpenStreams];
ReadAhead* openStates[maxOpenStreams];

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

ReadAhead* readAheadOf(FILE* stream) {
    ReadAhead* found = nullptr;
    pthread_mutex_lock(&registryLock);
    for (int i = 0; i < maxOpenStreams; i++)
        if (openStreams[i] && openStreams[i] == stream) found = openStates[i];
    pthread_mutex_unlock(&registryLock);
    return found;
}

ReadAhead* directReadAhead(FILE* stream) {
    ReadAhead* r = readAheadOf(stream);
    if (!r) return nullptr;
    pthread_mutex_lock(&r->lock);
    int used = r->usedThroughStream;
    pthread_mutex_unlock(&r->lock);
    return used ? nullptr : r;
}

void grantReadAhead(ReadAhead* r, uint64_t position, uint64_t room) {
    if (!r) return;
    pthread_mutex_lock(&r->lock);
    r->room = room;
    r->grantedAt = position;
    trimPool(r);
    if (r->readerWaiting && aheadLimit(r) > r->readPos) pthread_cond_signal(&r->toReader);
    pthread_mutex_unlock(&r->lock);
}

uint64_t takeReadAhead(ReadAhead* r, uint8_t* bytes, uint64_t n) {
    pthread_mutex_lock(&r->lock);
    uint64_t done = 0;
    while (done < n) {
        uint64_t got = takeSome(r, bytes + done, n - done, n - done);
        if (got == 0) break;
        done += got;
    }
    pthread_mutex_unlock(&r->lock);
    return done;
}

int readAheadFailed(ReadAhead* r) {
    pthread_mutex_lock(&r->lock);
    int failed = r->failed;
    pthread_mutex_unlock(&r->lock);
    return failed;
}

uint64_t heldByReadAhead(ReadAhead* r) {
    pthread_mutex_lock(&r->lock);
    uint64_t held = heldBytes(r);
    pthread_mutex_unlock(&r->lock);
    return held;
}

int waitHeldReadAhead(ReadAhead* r, uint64_t n, uint32_t milliseconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += (long)(milliseconds % 1000) * 1000000;
    until.tv_sec += milliseconds / 1000 + until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    pthread_mutex_lock(&r->lock);
    int result = 0;
    for (;;) {
        if (heldBytes(r) >= n) {
            result = 1;
            break;
        }
        if (stoppedReading(r) || !readerCanBring(r)) {
            result = -1;
            break;
        }
        r->wantedPos = r->delivered + n;
        r->callerWaiting = 1;
        if (r->readerWaiting) pthread_cond_signal(&r->toReader);
        int timedOut = pthread_cond_timedwait(&r->toCaller, &r->lock, &until) == ETIMEDOUT;
        r->callerWaiting = 0;
        if (timedOut) {
            result = heldBytes(r) >= n;
            break;
        }
    }
    pthread_mutex_unlock(&r->lock);
    return result;
}

int readAheadEnded(ReadAhead* r) {
    pthread_mutex_lock(&r->lock);
    for (;;) {
        if (heldBytes(r) > 0 || stoppedReading(r)) break;
        if (readerCanBring(r)) {
            waitForReader(r, r->delivered + 1);
            continue;
        }
        // One byte into a piece, where it stays to be taken.
        Piece* piece = pieceToFill(r);
        if (!piece) {
            r->failed = 1;
            break;
        }
        ssize_t got = callerRead(r, piece->bytes() + piece->filled, 1, 0);
        if (got > 0) piece->filled += (uint32_t)got;
    }
    int ended = heldBytes(r) == 0;
    pthread_mutex_unlock(&r->lock);
    return ended;
}

uint32_t holdReadAhead(ReadAhead* r, uint64_t n, HeldSpan* spans, uint32_t maxSpans) {
    pthread_mutex_lock(&r->lock);
    uint32_t count = 0;
    for (;;) {
        if (heldBytes(r) >= n) {
            uint64_t left = n;
            for (Piece* piece = r->head; piece && left > 0; piece = piece->next) {
                uint64_t step = piece->filled - piece->taken;
                if (step == 0) continue;
                if (step > left) step = left;
                if (count == maxSpans) {
                    count = 0;
                    break;
                }
                spans[count++] = HeldSpan{piece->bytes() + piece->taken, step};
                left -= step;
            }
            break;
        }
        if (stoppedReading(r) || !readerCanBring(r)) break;
        waitForReader(r, r->delivered + n);
    }
    pthread_mutex_unlock(&r->lock);
    return count;
}

void dropHeldReadAhead(ReadAhead* r, uint64_t n) {
    pthread_mutex_lock(&r->lock);
    consumeHeld(r, n);
    nudgeReader(r);
    pthread_mutex_unlock(&r->lock);
}

uint64_t readAheadPositionForTesting(FILE* stream) {
    uint64_t position = 0;
    ReadAhead* r = readAheadOf(stream);
    if (r) {
        pthread_mutex_lock(&r->lock);
        position = r->readPos;
        pthread_mutex_unlock(&r->lock);
    }
    return position;
}
