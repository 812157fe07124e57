// Static canonical Huffman codes of the CRN format: building a code from its lengths (for
// encoding alone, or for decoding too), reading a stored table description, and coding
// single symbols.
#include "bits/huffman.h"
#include <cstring>

const uint8_t codeLengthCodeOrder[codeLengthCodeCount] = {
    17, 18, 19, 20, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15, 16};

const uint8_t runCodeExtraBits[runCodeCount] = {3, 7, 2, 6};
const uint8_t runCodeBase[runCodeCount] = {3, 11, 3, 7};

// With decoding, the sorted symbols and the fast table besides the code words: a table that
// only encodes needs neither, and filling the fast table is most of a small build.
template <bool decoding>
static int buildCode(HuffmanTable* table) {
    if (table->symbolCount > maxHuffmanSymbols) return 0;   // would run past the arrays
    // Words past the new symbol count that an earlier build wrote go back to 0; a table
    // that is not zero-filled keeps what it held there.
    uint32_t end = table->wordsInUse <= maxHuffmanSymbols + 1 ? table->wordsInUse : 0;
    if (end > table->symbolCount + 1)
        memset(&table->codeWords[table->symbolCount + 1], 0, (end - table->symbolCount - 1) * sizeof(uint32_t));
    table->wordsInUse = table->symbolCount + 1;
    table->codeWords[table->symbolCount] = 0;
    if (decoding) memset(table->fastTable, 0, sizeof table->fastTable);
    // Counted without a branch on the length: lengths above 16 fail after the count, and
    // those of symbols without a code are counted apart.
    uint32_t counts[32] = {}, longest = 0;
    for (uint32_t i = 0; i < table->symbolCount; i++) {
        uint32_t length = table->codeLengths[i];
        longest = length > longest ? length : longest;
        counts[length & 31]++;
    }
    if (longest > maxHuffmanCodeLength) return 0;
    table->lengthCounts[0] = 0;
    memcpy(&table->lengthCounts[1], &counts[1], maxHuffmanCodeLength * sizeof counts[0]);

    table->firstCode[1] = 0;
    table->firstIndex[1] = 0;
    if (table->lengthCounts[1] > 2) return 0;
    for (uint32_t L = 2; L <= maxHuffmanCodeLength; L++) {
        table->firstCode[L] = 2 * (table->firstCode[L - 1] + table->lengthCounts[L - 1]);
        table->firstIndex[L] = table->firstIndex[L - 1] + table->lengthCounts[L - 1];
        if (table->firstCode[L] + table->lengthCounts[L] > (1u << L)) return 0;
    }
    if (table->firstIndex[16] + table->lengthCounts[16] == 0) return 0;

    uint32_t nextCode[17], nextIndex[17];
    memcpy(nextCode, table->firstCode, sizeof nextCode);
    memcpy(nextIndex, table->firstIndex, sizeof nextIndex);
    if (!decoding) {
        // A symbol without a code takes the word 0 and moves only the unused count of length 0.
        nextCode[0] = 0;
        for (uint32_t i = 0; i < table->symbolCount; i++) {
            uint32_t L = table->codeLengths[i];
            table->codeWords[i] = huffmanCodeWord(nextCode[L]++, L);
        }
        return 1;
    }
    for (uint32_t i = 0; i < table->symbolCount; i++) {
        uint32_t L = table->codeLengths[i];
        table->codeWords[i] = 0;
        if (L == 0) continue;
        uint32_t code = nextCode[L]++;
        table->codeWords[i] = huffmanCodeWord(code, L);
        table->sortedSymbols[nextIndex[L]++] = (uint16_t)i;
        if (L <= huffmanFastBits) {
            uint32_t shift = huffmanFastBits - L;
            for (uint32_t e = code << shift; e < (code + 1) << shift; e++)
                table->fastTable[e] = (uint16_t)(i + 1);
        }
    }
    return 1;
}

int buildHuffmanTable(HuffmanTable* table) { return buildCode<true>(table); }

uint32_t decodeLongSymbol(BitBuffer* bits, const HuffmanTable* table) {
    uint32_t w = peekBits(bits, 16);
    for (uint32_t L = huffmanFastBits + 1; L <= maxHuffmanCodeLength; L++) {
        uint32_t f = (w >> (16 - L)) - table->firstCode[L];
        if (f < table->lengthCounts[L]) {
            skipBits(bits, L);
            return table->sortedSymbols[table->firstIndex[L] + f];
        }
    }
    bits->error = 1;
    return 0;
}

// The symbol count and code lengths of a description into table; 0 where the description
// fails before the code is built.
static int readCodeLengths(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    if (bits->error || bitsLeft(bits) < 14) {
        bits->error = 1;
        table->symbolCount = 0;
        return 0;
    }
    uint32_t n = readBits(bits, 14);
    table->symbolCount = n;
    if (n == 0 || n > maxHuffmanSymbols) return 0;
    if (bitsLeft(bits) < 5) {
        bits->error = 1;
        return 0;
    }
    uint32_t c = readBits(bits, 5);
    if (c == 0 || c > codeLengthCodeCount) return 0;

    scratch->symbolCount = codeLengthCodeCount;
    memset(scratch->codeLengths, 0, codeLengthCodeCount);
    for (uint32_t j = 0; j < c; j++) scratch->codeLengths[codeLengthCodeOrder[j]] = (uint8_t)readBits(bits, 3);
    if (!buildHuffmanTable(scratch)) return 0;

    uint32_t m = 0;
    while (m < n) {
        if (bits->error) return 0;
        uint32_t x = decodeSymbol(bits, scratch);
        if (x <= maxHuffmanCodeLength) {
            table->codeLengths[m++] = (uint8_t)x;
            continue;
        }
        uint32_t run = x - zeroRunShort;
        uint32_t r = runCodeBase[run] + readBits(bits, runCodeExtraBits[run]);
        if (r > n - m) return 0;
        uint32_t value = 0;
        if (x == repeatRunShort || x == repeatRunLong) {
            if (m == 0 || table->codeLengths[m - 1] == 0) return 0;
            value = table->codeLengths[m - 1];
        }
        memset(table->codeLengths + m, (int)value, r);
        m += r;
    }
    return !bits->error;
}

int readHuffmanTable(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    return readCodeLengths(bits, table, scratch) && buildCode<true>(table);
}

int readHuffmanCode(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    return readCodeLengths(bits, table, scratch) && buildCode<false>(table);
}
