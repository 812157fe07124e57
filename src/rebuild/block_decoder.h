// Rebuilds one CRN file byte for byte from the nine model streams of a CRN block.
#pragma once
#include <cstdint>

#include "bits/byte_cursor.h"
#include "bits/grow_buffer.h"
#include "crn/crn_layout.h"
#include "rebuild/decode_failure.h"

// output must be empty. On success its size is layout->fileSize; on failure it stays 0 and
// the cause goes into *failure.
int decodeBlock(const CrnLayout* layout, StreamSet* streams, GrowBuffer* output,
                DecodeFailure* failure);
int decodeBlock(const CrnLayout* layout, StreamSet* streams, GrowBuffer* output);

struct DecodeWorkspace;
// What one worker keeps from file to file: the workspace, brought back for every file to
// a zero-filled one's state where a file reads before it writes, and the DXT1 endpoint
// array, grown as files need. Freeing and mapping these
// anew for each file would make the kernel stop every other thread of the group.
struct DecodeScratch {
    DecodeWorkspace* workspace;
    uint8_t* endpoints;
    uint64_t endpointsCapacity;
};

// decodeBlock with the scratch of the calling worker (zero-initialised before its first use).
// On failure the cause, and the malformed stream where one is known, go into *failure.
int decodeBlockWith(DecodeScratch* scratch, const CrnLayout* layout, StreamSet* streams,
                    GrowBuffer* output, DecodeFailure* failure);
struct PaletteSharing;
// decodeBlockWith with the palette restores of a large file offered through sharing (null:
// none offered). The output and failure are those of decodeBlockWith.
int decodeBlockSharing(DecodeScratch* scratch, const CrnLayout* layout, StreamSet* streams,
                       GrowBuffer* output, const PaletteSharing* sharing, DecodeFailure* failure);
void releaseDecodeScratch(DecodeScratch* scratch);
// Frees the endpoint array alone: its size is covered by the charge of the group whose file
// grew it, so it must not outlive that group.
void releaseEndpointArray(DecodeScratch* scratch);
