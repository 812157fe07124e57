// The sliding input window of the compressor's scan.
#include "pack/scan_window.h"

#include <cstdlib>
#include <cstring>

#include "container/container_format.h"

namespace {

// Only ever enlarges the buffer. realloc keeps the held bytes but may move them, so pointers into
// the window don't survive a call. On failure the old buffer stays owned by the window, and the
// failed mark makes later fills return 0.
int growScanWindow(ScanWindow* window, uint64_t capacity) {
    if (capacity <= window->capacity) return 1;
    uint8_t* grown = (uint8_t*)realloc(window->bytes, (size_t)capacity);
    if (!grown) {
        window->failed = 1;
        return 0;
    }
    window->bytes = grown;
    window->capacity = capacity;
    return 1;
}

}  // namespace

int openScanWindow(ScanWindow* window, PackInput* input, uint64_t most) {
    memset(window, 0, sizeof *window);
    window->input = input;
    window->start = input->offset;
    // The zeroed pointer makes this first realloc a plain allocation. The extra piece leaves room
    // to read on while `most` bytes are held.
    return growScanWindow(window, most + ioPieceSize);
}

void closeScanWindow(ScanWindow* window) {
    free(window->bytes);
    memset(window, 0, sizeof *window);
}

// keepFrom must not lie before the window's start, or the subtraction below wraps and everything
// is dropped. A return of 1 doesn't promise bytes up to `until`, since the input may end first.
int fillScanWindow(ScanWindow* window, uint64_t keepFrom, uint64_t until) {
    if (window->failed) return 0;
    if (window->input->offset > scanWindowEnd(window)) {
        // A span was taken past the window: nothing it holds is wanted any more.
        window->start = window->input->offset;
        window->size = 0;
    }
    if (until <= scanWindowEnd(window) || window->input->ended) return 1;
    uint64_t drop = keepFrom - window->start;
    if (drop > window->size) drop = window->size;
    // With start 1000, size 500 and keepFrom 1400, 400 bytes go and the last 100 move to the
    // front. The ranges may overlap, hence memmove.
    memmove(window->bytes, window->bytes + drop, (size_t)(window->size - drop));
    window->start += drop;
    window->size -= drop;
    if (until - window->start > window->capacity &&
        !growScanWindow(window, until - window->start + ioPieceSize))
        return 0;
    window->size += readPackInput(window->input, window->bytes + window->size,
                                  window->capacity - window->size);
    return 1;
}

// `at` must lie within the window or at its end. With the end at 1500, a span of 300 from 1400
// copies 100 held bytes and reads 200 straight into `to`, bypassing the window.
int takeScanSpan(ScanWindow* window, uint64_t at, uint64_t n, uint8_t* to) {
    uint64_t end = scanWindowEnd(window);
    uint64_t held = end - at < n ? end - at : n;
    memcpy(to, scanWindowAt(window, at), (size_t)held);
    if (held == n) return 1;
    uint64_t got = readPackInput(window->input, to + held, n - held);
    if (got == n - held) return 1;
    // The input ended inside the span: its bytes go back behind the window's own.
    if (!growScanWindow(window, window->size + got)) return 0;
    memcpy(window->bytes + window->size, to + held, (size_t)got);
    window->size += got;
    return 0;
}
