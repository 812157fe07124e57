// The roles of the nine model streams of a block, which the decoder reads and the
// compressor writes.
#pragma once

enum {
    streamChunkBytesOrAlpha = 0,   // DXT1 chunk bytes; DXT5 alpha blocks
    streamEndpoints = 1,           // DXT1 endpoint literals; DXT5 color endpoints
    streamColorSelectors = 2,      // not empty in every CRN block, so it marks one
    streamFirstPalette = 3,        // 3 + palette kind
    streamOrdinals = 7,            // duplicate ordinals (DXT5: chunk bytes first, per level)
    streamStored = 8,              // header, tables, table bits and tails; a raw block's bytes
};
