// The writing side of the CRN Huffman codes: code lengths from symbol frequencies,
// and table descriptions in exactly the bit format that readHuffmanTable reads.
#pragma once
#include <cstdint>
#include "bits/bit_writer.h"

// Length-limited code lengths (at most maxLength bits) for symbolCount (1..8192) symbols.
// Symbols of frequency 0 get length 0. If no symbol is used, symbol 0 gets length 1;
// a single used symbol gets length 1. Returns 1 on success.
int buildCodeLengths(const uint32_t* frequencies, uint32_t symbolCount, unsigned maxLength,
                     uint8_t* lengths);

// Writes the description of a table with the given code lengths (each 0..16, at least one
// non-zero, a code that is not over-full). Uses the run codes 17 to 20 where they make it
// shorter. Returns 1 on success.
int writeHuffmanTable(BitWriter* writer, const uint8_t* lengths, uint32_t symbolCount);

// Canonical codes for the given lengths (the same assignment as buildHuffmanTable).
void assignCanonicalCodes(const uint8_t* lengths, uint32_t symbolCount, uint16_t* codes);
