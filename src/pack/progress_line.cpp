// Drawing the progress line: "qvtx: 120.0 MiB of 512.0 MiB (23%), 45.2 MiB/s, 0:08 left".
#include "pack/progress_line.h"

#include "platform/clock.h"

namespace {
// The rate of the first moments says little, and a line redrawn more often flickers.
const uint64_t firstEstimate = 1000000, redrawInterval = 250000;
}  // namespace

// Divides by 1024 until the value drops below 1024 or the last unit is reached: 1536 bytes become
// 1.5 after one step and print as "1.5 KiB". Past TiB there is no further unit, so larger counts
// print as thousands of TiB.
void formatByteCount(uint64_t bytes, char* text, size_t size) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    if (unit == 0) snprintf(text, size, "%llu B", (unsigned long long)bytes);
    else snprintf(text, size, "%.1f %s", value, units[unit]);
}

void startProgressLine(ProgressLine* line, FILE* out, uint64_t total) {
    line->out = out;
    line->total = total;
    line->startTime = monotonicMicroseconds();
    // Counting the start as a drawing holds the first line back for a whole interval, so a run
    // that ends sooner draws nothing.
    line->lastShown = line->startTime;
    line->drawn = 0;
}

void showProgressLine(ProgressLine* line, uint64_t done) {
    if (!line->out) return;
    uint64_t now = monotonicMicroseconds();
    // lastShown is left alone here, so a quick run of calls can't keep pushing the next redraw
    // away.
    if (now - line->lastShown < redrawInterval) return;
    line->lastShown = now;
    uint64_t elapsed = now - line->startTime;
    char doneText[32], totalText[32], rateText[32];
    formatByteCount(done, doneText, sizeof doneText);
    fprintf(line->out, "\rqvtx: %s", doneText);
    if (line->total) {
        formatByteCount(line->total, totalText, sizeof totalText);
        fprintf(line->out, " of %s (%u%%)", totalText, (unsigned)(done * 100 / line->total));
    }
    if (elapsed >= firstEstimate && done > 0) {
        double rate = (double)done * 1e6 / (double)elapsed;
        formatByteCount((uint64_t)rate, rateText, sizeof rateText);
        fprintf(line->out, ", %s/s", rateText);
        // This also fails for an unknown total of 0, and it keeps the unsigned subtraction below
        // from wrapping when the input grew past its first size.
        if (line->total > done) {
            // Rounds to the nearest second: 100 MiB left at 40 MiB/s is 2.5 s, which becomes 3 and
            // prints as "0:03".
            uint64_t left = (uint64_t)((double)(line->total - done) / rate + 0.5);
            if (left >= 3600)
                fprintf(line->out, ", %llu:%02u:%02u left", (unsigned long long)(left / 3600),
                        (unsigned)(left / 60 % 60), (unsigned)(left % 60));
            else
                fprintf(line->out, ", %u:%02u left", (unsigned)(left / 60), (unsigned)(left % 60));
        }
    }
    // Spaces wipe what a longer earlier line left.
    fputs("    ", line->out);
    // The line has no newline at its end, so a buffered stream would otherwise hold it back.
    fflush(line->out);
    line->drawn = 1;
}

void endProgressLine(ProgressLine* line) {
    if (!line->out || !line->drawn) return;
    // An empty string padded to 72 columns blanks the line, and the second carriage return lets
    // the next message start in the first column.
    fprintf(line->out, "\r%72s\r", "");
    fflush(line->out);
    line->drawn = 0;
}
