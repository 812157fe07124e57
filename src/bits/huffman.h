// Static canonical Huffman codes of the CRN format: reading a stored table description,
// building the code, decoding (for descriptions) and encoding symbols.
#pragma once
#include <cstdint>
#include "bits/bit_buffer.h"

enum { maxHuffmanSymbols = 8192, maxHuffmanCodeLength = 16, huffmanFastBits = 10,
       codeLengthCodeCount = 21, maxCodeLengthCodeLength = 7 };

// A symbol's code as one word: the code in the top `length` bits, the length in the low
// 16 bits, so that one load gives both. 0 for a symbol without a code; the word at
// symbolCount is 0 too, so a symbol clamped to symbolCount reads "no code".
inline constexpr uint32_t huffmanCodeWord(uint32_t code, uint32_t length) {
    // Through 64 bits, so that length 0 shifts the code out rather than taking a branch,
    // which the lengths of a table, 0 among the others at random, would often mispredict.
    return (uint32_t)(((uint64_t)code << 32) >> length) | length;
}

struct HuffmanTable {
    uint32_t codeWords[maxHuffmanSymbols + 1];
    uint16_t sortedSymbols[maxHuffmanSymbols];
    uint16_t fastTable[1 << huffmanFastBits];   // symbol + 1, or 0
    uint8_t codeLengths[maxHuffmanSymbols];
    uint32_t firstIndex[17];
    uint32_t lengthCounts[17];
    uint32_t firstCode[17];
    uint32_t symbolCount;
    // codeWords from here on have been left 0 by every build since the table was zero-filled:
    // see zeroCodeWordOf.
    uint32_t wordsInUse;
};

// The order in which code-length code lengths are stored.
extern const uint8_t codeLengthCodeOrder[codeLengthCodeCount];

// Code-length codes above 16 are runs: of zeros (17, 18) or of the previous length (19, 20).
// A run covers base + extra symbols, extra being the value of the bits after the code.
enum { zeroRunShort = 17, zeroRunLong = 18, repeatRunShort = 19, repeatRunLong = 20, runCodeCount = 4 };
extern const uint8_t runCodeExtraBits[runCodeCount];   // indexed by code - zeroRunShort
extern const uint8_t runCodeBase[runCodeCount];

int readHuffmanTable(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch);
// The same decoding the code-length codes through scratch built as a decoding table, a
// symbol at a time: the reference that the reading above is checked against.
int readHuffmanTablePlain(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch);
int buildHuffmanTable(HuffmanTable* table);
// readHuffmanTable for a table that only encodes: the same checks, bits, code words and
// result, with sortedSymbols and fastTable left as they were (decodeSymbol must not use it).
int readHuffmanCode(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch);
// decodeSymbol where the next bits begin no code of the fast table's lengths.
uint32_t decodeLongSymbol(BitBuffer* bits, const HuffmanTable* table);

inline uint32_t decodeSymbol(BitBuffer* bits, const HuffmanTable* table) {
    uint32_t entry = table->fastTable[peekBits(bits, huffmanFastBits)];
    if (entry == 0) return decodeLongSymbol(bits, table);
    skipBits(bits, table->codeLengths[entry - 1]);
    return entry - 1;
}
inline uint32_t huffmanCode(const HuffmanTable* table, uint32_t symbol) {
    uint32_t word = table->codeWords[symbol];
    return word == 0 ? 0 : word >> (32 - (word & 0xFFFF));
}

// The code word of symbol, or 0 (no code) for a symbol not below symbolCount; no branch.
inline uint32_t codeWordOf(const HuffmanTable* table, uint32_t symbol) {
    uint32_t count = table->symbolCount;
    return table->codeWords[symbol < count ? symbol : count];
}

// codeWordOf for a table that was zero-filled before its builds and a symbol of at most
// maxHuffmanSymbols: every word past symbolCount is 0, so no clamp is needed.
inline uint32_t zeroCodeWordOf(const HuffmanTable* table, uint32_t symbol) { return table->codeWords[symbol]; }

// Fails (error set) for a symbol not below symbolCount or without a code.
inline void encodeSymbol(BitBuffer* bits, const HuffmanTable* table, uint32_t symbol) {
    uint32_t word = codeWordOf(table, symbol);
    if (word == 0) {
        bits->error = 1;
        return;
    }
    unsigned length = word & 0xFFFF;
    writeBits(bits, word >> (32 - length), length);
}

// A code word of codeWordOf into the sink with every check: a word 0 (no code) or one
// past the region's end fails the sink.
inline void sinkCheckedCodeWord(BitSink* sink, uint32_t word) {
    if (word == 0) {
        sink->error = 1;
        return;
    }
    unsigned length = word & 0xFFFF;
    sinkBits(sink, word >> (32 - length), length);
}

// encodeSymbol through a BitSink: the same checks, the same bits.
inline void encodeSymbolTo(BitSink* sink, const HuffmanTable* table, uint32_t symbol) {
    sinkCheckedCodeWord(sink, codeWordOf(table, symbol));
}

// Code words of codeWordOf gathered first, then written in one run: the gathering keeps no
// bit state, and the run keeps little else. A word 0 (no code) fails the sink as
// encodeSymbolTo would; without room for every word at its longest, each is checked.
inline void sinkCodeWords(BitSink* sink, const uint32_t* words, uint32_t count) {
    if (sinkHasRoom(sink, (uint64_t)count * maxHuffmanCodeLength)) {
        for (uint32_t i = 0; i < count; i++) {
            if (words[i] == 0) {
                sink->error = 1;
                return;
            }
            sinkCodeWord(sink, words[i]);
        }
        return;
    }
    for (uint32_t i = 0; i < count && !sink->error; i++) sinkCheckedCodeWord(sink, words[i]);
}

// encodeSymbolTo where the caller has made sure the code fits (sinkHasRoom): a symbol
// without a code writes nothing and sets the sink's error.
inline void encodeSymbolRoomy(BitSink* sink, const HuffmanTable* table, uint32_t symbol) {
    uint32_t word = codeWordOf(table, symbol);
    sink->error |= word == 0;
    sinkCodeWord(sink, word);
}
