// CRN files from real block data: the DXT1/DXT5 blocks of a DDS file become palettes
// (at most 8192 entries each, or fewer when asked: the most used values are kept and every
// other goes to its nearest kept entry, as an encoder's quality level does) in the order
// an encoder leaves them, and level data with the reuse codes an encoder picks.
#pragma once
#include <cstdint>
#include "bits/grow_buffer.h"
#include "crnsynth/crn_writer.h"

// Fills a description from a DDS file (allocated; free with freeCrnDescription).
// paletteLimits, by palette kind, caps each palette's entries (1..8192; null: 8192 each).
// 0 for a file that is not a DXT1/DXT5 DDS file this reader understands.
int describeDds(const uint8_t* dds, uint64_t size, CrnFileDescription* description,
                const uint32_t* paletteLimits = nullptr);
// Appends the CRN file made from the DDS file to out. 1 on success.
int crnFromDds(const uint8_t* dds, uint64_t size, GrowBuffer* out, const uint32_t* paletteLimits = nullptr);
// 1 when the data is a DDS file of DXT5 blocks (with alpha palettes), 0 otherwise.
int ddsIsDxt5(const uint8_t* dds, uint64_t size);
