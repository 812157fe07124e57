// One CRN block rebuilt from nine streams, each in an allocation of its own so that a
// read past any stream's end is caught. The header's CRC is set right first, so that
// mutated headers reach the layout checks and the rebuild behind them.
#include <cstdlib>
#include <cstring>

#include "bits/grow_buffer.h"
#include "crn/crn_header.h"
#include "crn/static_tables.h"
#include "fuzz_input.h"
#include "rebuild/block_decoder.h"

namespace {

// Bigger files only cost zero-filling; the frame loop's budget stops them sooner anyway.
const uint64_t largestFile = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SplitStreams split = splitBlockInput(data, size);
    uint8_t* copies[streamsPerBlock];
    StreamSet streams = {};
    for (int k = 0; k < streamsPerBlock; k++) {
        copies[k] = static_cast<uint8_t*>(malloc(split.size[k] ? split.size[k] : 1));
        if (!copies[k]) abort();
        memcpy(copies[k], split.data[k], split.size[k]);
        streams.streams[k].data = copies[k];
        streams.streams[k].size = split.size[k];
    }
    fixCrnHeaderCrc(copies[8], split.size[8]);

    CrnLayout layout = {};
    if (validateCrnHeader(&layout, copies[8], split.size[8]) && layout.fileSize <= largestFile) {
        GrowBuffer output = {};
        int ok = decodeBlock(&layout, &streams, &output);
        if (ok) {
            if (output.size != layout.fileSize) abort();
            for (int k = 0; k < streamsPerBlock; k++)
                if (!fullyConsumed(&streams.streams[k])) abort();
            // The stored header comes through unchanged.
            if (memcmp(output.data, copies[8], layout.headerSize) != 0) abort();
        } else if (output.size != 0) {
            abort();
        }
        freeGrowBuffer(&output);
    }
    for (int k = 0; k < streamsPerBlock; k++) free(copies[k]);
    return 0;
}
