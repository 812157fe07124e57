// Shared pieces of the rebuild tests: a zero-filled workspace, Huffman tables whose codes
// are the symbols' own bytes (so written bitstreams can be read back as bytes), palettes
// set up in file order, and byte-stream helpers.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "bits/byte_cursor.h"
#include "rebuild/block_model.h"

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
typedef std::unique_ptr<DecodeWorkspace, FreeDeleter> WorkspacePtr;

WorkspacePtr makeWorkspace();

// Every symbol below symbolCount (at most 256) gets length 8, so its code is the symbol.
void setByteCodeTable(HuffmanTable* table, uint32_t symbolCount);

// The palette's entries in file order, indexed for lookups.
void setPalette(PaletteTable* table, std::initializer_list<uint64_t> values);

// A layout of the given geometry with its block count; no regions.
CrnLayout layoutOf(uint32_t format, uint32_t width, uint32_t height, uint32_t levels, uint32_t faces);

ByteCursor cursorOver(const std::vector<uint8_t>& bytes);

void appendLE(std::vector<uint8_t>& bytes, uint64_t value, unsigned n);
void appendVarintTo(std::vector<uint8_t>& bytes, uint32_t value);
