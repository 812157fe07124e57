// Static canonical Huffman codes of the CRN format: reading a stored table description,
// building the code, decoding (for descriptions) and encoding symbols.
#pragma once
#include <cstdint>
#include "bits/bit_buffer.h"

enum { maxHuffmanSymbols = 8192, maxHuffmanCodeLength = 16, huffmanFastBits = 10,
       codeLengthCodeCount = 21, maxCodeLengthCodeLength = 7 };

struct HuffmanTable {
    uint16_t codes[maxHuffmanSymbols];
    uint16_t sortedSymbols[maxHuffmanSymbols];
    uint16_t fastTable[1 << huffmanFastBits];   // symbol + 1, or 0
    uint8_t codeLengths[maxHuffmanSymbols];
    uint32_t firstIndex[17];
    uint32_t lengthCounts[17];
    uint32_t firstCode[17];
    uint32_t symbolCount;
};

// The order in which code-length code lengths are stored.
extern const uint8_t codeLengthCodeOrder[codeLengthCodeCount];

// Code-length codes above 16 are runs: of zeros (17, 18) or of the previous length (19, 20).
// A run covers base + extra symbols, extra being the value of the bits after the code.
enum { zeroRunShort = 17, zeroRunLong = 18, repeatRunShort = 19, repeatRunLong = 20, runCodeCount = 4 };
extern const uint8_t runCodeExtraBits[runCodeCount];   // indexed by code - zeroRunShort
extern const uint8_t runCodeBase[runCodeCount];

int readHuffmanTable(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch);
int buildHuffmanTable(HuffmanTable* table);
uint32_t decodeSymbol(BitBuffer* bits, const HuffmanTable* table);
// Fails (error set) for a symbol not below symbolCount or without a code.
inline void encodeSymbol(BitBuffer* bits, const HuffmanTable* table, uint32_t symbol) {
    if (symbol >= table->symbolCount || table->codeLengths[symbol] == 0) {
        bits->error = 1;
        return;
    }
    writeBits(bits, table->codes[symbol], table->codeLengths[symbol]);
}

// encodeSymbol through a BitSink: the same checks, the same bits.
inline void encodeSymbolTo(BitSink* sink, const HuffmanTable* table, uint32_t symbol) {
    if (symbol >= table->symbolCount || table->codeLengths[symbol] == 0) {
        sink->error = 1;
        return;
    }
    sinkBits(sink, table->codes[symbol], table->codeLengths[symbol]);
}
