// A pipe filled in uneven pieces by a thread, read by the frame loop through a read-ahead.
#include "support/piped_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "container/frame_loop.h"
#include "container/read_ahead.h"

// A second thread pushes the input into a pipe in pieces whose sizes and pauses come from one
// seeded generator, while the calling thread runs the frame loop on a read-ahead stream at the
// other end. The writer closes its end when it is done or a write fails, which gives the reader
// its end of file. The input stream is closed before the join, since a writer facing a full pipe
// would otherwise wait for a reader that has stopped.
void writeInRandomPieces(int fd, const Bytes& bytes, uint32_t seed, size_t maxPiece, uint32_t pauseMicroseconds) {
    uint32_t x = seed;
    for (size_t done = 0; done < bytes.size();) {
        x = x * 1103515245u + 12345u;
        // From seed 0, x becomes 12345 and x >> 8 is 48, so the first piece has 49 bytes if
        // maxPiece is above 48 and that many remain.
        size_t n = std::min<size_t>(1 + (x >> 8) % maxPiece, bytes.size() - done);
        ssize_t wrote = write(fd, bytes.data() + done, n);
        if (wrote <= 0) break;
        done += (size_t)wrote;
        if (x & 0x100) {
            if (pauseMicroseconds) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
            else std::this_thread::yield();
        }
    }
    close(fd);
}

MemoryDecode decodeThroughPipe(const Bytes& input, uint32_t threads, uint64_t memoryLimit, uint32_t seed,
                               size_t maxPiece, uint32_t pauseMicroseconds) {
    MemoryDecode result = {0, {}, noDecodeFailure()};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    std::thread writer([&] {
        writeInRandomPieces(fds[1], input, seed * 2654435761u + 7, maxPiece, pauseMicroseconds);
    });
    FILE* in = openReadAheadStream(fds[0], 1);
    char* bytes = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&bytes, &size);
    if (in && out) result.ok = runFrameLoop(in, out, threads, memoryLimit, &result.failure);
    if (in) fclose(in);
    else close(fds[0]);
    if (out) fclose(out);
    writer.join();
    result.output.assign(bytes, bytes + size);
    free(bytes);
    return result;
}
