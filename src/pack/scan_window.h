// A window that slides over the compressor's input: the bytes from the first one not yet
// given away up to where the scan for CRN headers looks ahead. Bytes before the window are
// gone; a span that reaches past it (a whole CRN file) is read straight into its own buffer.
#pragma once
#include <cstdint>
#include "pack/pack_input.h"

struct ScanWindow {
    PackInput* input;     // not owned
    uint8_t* bytes;       // owned
    uint64_t capacity;
    uint64_t start;       // input offset of bytes[0]
    uint64_t size;        // bytes held: [start, start + size)
    int failed;           // out of memory; sticky
};

// Capacity for a window that never holds more than `most` bytes at once, read ahead
// in whole pieces.
int openScanWindow(ScanWindow* window, PackInput* input, uint64_t most);
void closeScanWindow(ScanWindow* window);
inline uint64_t scanWindowEnd(const ScanWindow* window) { return window->start + window->size; }
// 1 when the window holds everything the input has left.
inline int scanWindowAtEnd(const ScanWindow* window) {
    return window->input->ended && window->input->offset == scanWindowEnd(window);
}
inline const uint8_t* scanWindowAt(const ScanWindow* window, uint64_t offset) {
    return window->bytes + (offset - window->start);
}
// Drops the bytes before `keepFrom` and reads until the window holds [keepFrom, until) or
// the input ends. Whenever it reads, it reads as much as fits. 0 when out of memory.
int fillScanWindow(ScanWindow* window, uint64_t keepFrom, uint64_t until);
// Copies the n bytes at input offset `at` (inside the window or at its end) to `to`, reading
// what lies past the window from the input. 1 when all n bytes exist; the window keeps its
// bytes until the next fill, which must then keep from at + n on if the span went past it.
// 0 when the input ends first: whatever was
// read is then kept in the window (grown for it), so the scan can go on over it; check
// `failed` for want of memory.
int takeScanSpan(ScanWindow* window, uint64_t at, uint64_t n, uint8_t* to);
