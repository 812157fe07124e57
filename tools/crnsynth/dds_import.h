// CRN files from real block data: the DXT1/DXT5 blocks of a DDS file become palettes
// (at most 8192 entries each, close values merged when there are more) in the order an
// encoder leaves them, and level data with the reuse codes an encoder picks.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"
#include "crnsynth/crn_writer.h"

// Fills a description from a DDS file (allocated; free with freeCrnDescription).
// 0 for a file that is not a DXT1/DXT5 DDS file this reader understands.
int describeDds(const uint8_t* dds, uint64_t size, CrnFileDescription* description);
// Appends the CRN file made from the DDS file to out. 1 on success.
int crnFromDds(const uint8_t* dds, uint64_t size, GrowBuffer* out);
