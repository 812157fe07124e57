// The progress line of qvtx on a terminal: bytes done, the rate and the time left.
#pragma once
#include <cstdint>
#include <cstdio>

struct ProgressLine {
    FILE* out;            // null: no progress shown
    uint64_t total;       // input bytes, 0 when unknown
    uint64_t startTime;   // microseconds
    uint64_t lastShown;   // when the line was last drawn
    int drawn;            // a line stands on the terminal
};

void startProgressLine(ProgressLine* line, FILE* out, uint64_t total);
// Redraws the line at most a few times a second.
void showProgressLine(ProgressLine* line, uint64_t done);
// Wipes the line, if one was drawn.
void endProgressLine(ProgressLine* line);
// "1.5 MiB", "12.3 GiB" and so on, into text.
void formatByteCount(uint64_t bytes, char* text, size_t size);
