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
// counted: the number of symbols of each length (0 to 16), where the reader of the
// lengths has counted them; null to count them here.
template <bool decoding>
static int buildCode(HuffmanTable* table, const uint32_t* counted = nullptr) {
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
    table->lengthCounts[0] = 0;
    if (counted) {
        memcpy(&table->lengthCounts[1], &counted[1], maxHuffmanCodeLength * sizeof counted[0]);
    } else {
        // Four counts a length, one per symbol of each four in turn: a long run of one length
        // would otherwise wait on the store of each count before the next one adds to it.
        uint32_t counts[4][32] = {}, longest = 0;
        for (uint32_t i = 0; i < table->symbolCount; i++) {
            uint32_t length = table->codeLengths[i];
            longest = length > longest ? length : longest;
            counts[i & 3][length & 31]++;
        }
        if (longest > maxHuffmanCodeLength) return 0;
        for (uint32_t L = 1; L <= maxHuffmanCodeLength; L++)
            table->lengthCounts[L] = counts[0][L] + counts[1][L] + counts[2][L] + counts[3][L];
    }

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
        // Four symbols a step: each takes the next code of its length plus the number of
        // symbols before it in the step of the same length, so that a step waits on the
        // stores of the step before once rather than on each symbol's.
        nextCode[0] = 0;
        const uint8_t* lengths = table->codeLengths;
        uint32_t i = 0;
        for (; i + 4 <= table->symbolCount; i += 4) {
            uint32_t L0 = lengths[i], L1 = lengths[i + 1], L2 = lengths[i + 2], L3 = lengths[i + 3];
            uint32_t c0 = nextCode[L0];
            uint32_t c1 = nextCode[L1] + (L1 == L0);
            uint32_t c2 = nextCode[L2] + (L2 == L0) + (L2 == L1);
            uint32_t c3 = nextCode[L3] + (L3 == L0) + (L3 == L1) + (L3 == L2);
            // In order, so that the last of a length leaves its next code.
            nextCode[L0] = c0 + 1;
            nextCode[L1] = c1 + 1;
            nextCode[L2] = c2 + 1;
            nextCode[L3] = c3 + 1;
            table->codeWords[i] = huffmanCodeWord(c0, L0);
            table->codeWords[i + 1] = huffmanCodeWord(c1, L1);
            table->codeWords[i + 2] = huffmanCodeWord(c2, L2);
            table->codeWords[i + 3] = huffmanCodeWord(c3, L3);
        }
        for (; i < table->symbolCount; i++) {
            uint32_t L = lengths[i];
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

// The symbol count and the code-length code of a description, into table and scratch's
// lengths; 0 where the description fails before the code-length code is built.
static int readLengthCodeLengths(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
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
    return 1;
}

// A run code x covering r symbols from *m: zeros, or the length before. 0 where the run
// does not fit or repeats no length.
static inline int takeLengthRun(HuffmanTable* table, uint32_t x, uint32_t r, uint32_t* m) {
    if (r > table->symbolCount - *m) return 0;
    uint32_t value = 0;
    if (x == repeatRunShort || x == repeatRunLong) {
        if (*m == 0 || table->codeLengths[*m - 1] == 0) return 0;
        value = table->codeLengths[*m - 1];
    }
    memset(table->codeLengths + *m, (int)value, r);
    *m += r;
    return 1;
}

// A decoded code-length code x at symbol *m: a length, or a run (its extra bits read here).
static inline int takeLengthCode(BitBuffer* bits, HuffmanTable* table, uint32_t x, uint32_t* m) {
    if (x <= maxHuffmanCodeLength) {
        table->codeLengths[(*m)++] = (uint8_t)x;
        return 1;
    }
    uint32_t run = x - zeroRunShort;
    return takeLengthRun(table, x, runCodeBase[run] + readBits(bits, runCodeExtraBits[run]), m);
}

// The symbol count and code lengths of a description into table; 0 where the description
// fails before the code is built. The code-length codes are at most 7 bits long, so one
// look-up in a table of every 7-bit prefix gives the symbol and its length at once, and the
// code-length code needs no decoding table of its own (for a code of 21 symbols, filling
// one costs more than reading a small description).
enum : uint32_t { lengthCodePrefixBits = maxCodeLengthCodeLength };

// Large descriptions take up to three literal lengths at a time where the next 8 bits hold
// their codes: one look-up in a table of every 8-bit prefix then gives them all, so that the
// position, which waits on every look-up, moves by several codes. The table pays for its
// build from about a thousand lengths on; wider prefixes, which hold more groups, cost more
// to build than they save on the real tables, and pairs alone save less.
enum : uint32_t { lengthGroupPrefixBits = 8, fewestGroupedLengthSymbols = 1024 };

// An entry of the group table: the bits taken (1 to 8), how many lengths follow the first
// (0 to 2), the first code's symbol (a length or a run code) and those of the literal
// lengths after it (0 where there are none); 0 for a prefix that begins no code.
static inline uint32_t groupedPrefixEntry(uint32_t taken, uint32_t more, uint32_t first, uint32_t second,
                                          uint32_t third = 0) {
    return taken | more << 4 | first << 6 | second << 11 | third << 16;
}

// The table of every prefix of lengthGroupPrefixBits from byPrefix: as many literal
// lengths, up to three, as have their codes in it, else the first code alone.
static void buildLengthGroups(const uint8_t* byPrefix, uint32_t* groups) {
    constexpr uint32_t spare = (uint32_t)lengthGroupPrefixBits - (uint32_t)lengthCodePrefixBits;
    constexpr uint32_t mask = (1u << lengthGroupPrefixBits) - 1;
    for (uint32_t p = 0; p < (1u << lengthGroupPrefixBits); p++) {
        uint32_t first = byPrefix[p >> spare], firstLength = first & 7;
        uint32_t second = byPrefix[(p << firstLength & mask) >> spare];
        uint32_t secondLength = second & 7;
        uint32_t third = byPrefix[(p << (firstLength + secondLength) & mask) >> spare];
        uint32_t thirdLength = third & 7;
        int both = first != 0 && (first >> 3) <= maxHuffmanCodeLength && second != 0 &&
                   (second >> 3) <= maxHuffmanCodeLength && firstLength + secondLength <= lengthGroupPrefixBits;
        int all = both && third != 0 && (third >> 3) <= maxHuffmanCodeLength &&
                  firstLength + secondLength + thirdLength <= lengthGroupPrefixBits;
        groups[p] = first == 0 ? 0
                    : all      ? groupedPrefixEntry(firstLength + secondLength + thirdLength, 2, first >> 3,
                                                    second >> 3, third >> 3)
                    : both     ? groupedPrefixEntry(firstLength + secondLength, 1, first >> 3, second >> 3)
                               : groupedPrefixEntry(firstLength, 0, first >> 3, 0);
    }
}

// Where eight bytes follow the position's byte, codes come from one word of them: its 57
// bits or more serve three codes with their extra bits (14 bits at most) before the next
// load, and the position waits on no look-up but the last. Codes of one length at a time
// through byPrefix, or of up to three through groups while three symbols are left (the
// lengths after the first are stored before they are known to be read). From *position
// on, which moves with the lengths read; 0 where the description fails, as readCodeLengths.
template <bool grouped>
static int readLengthWords(BitBuffer* bits, HuffmanTable* table, const uint8_t* byPrefix, const uint32_t* groups,
                           uint32_t counts[4][maxHuffmanCodeLength + 1], uint32_t* position) {
    uint32_t n = table->symbolCount, m = *position, last = grouped ? n - 2 : n;
    while (m < last && bitsLeft(bits) >= 64) {
        uint64_t start = bits->bitPos;
        uint64_t word = loadBE64(bits->readData + (start >> 3)) << (start & 7);
        uint32_t taken = 0;
        for (; taken <= 57 - 14 && m < last;) {
            uint32_t entry = grouped ? groups[word >> (64 - lengthGroupPrefixBits)]
                                     : byPrefix[word >> (64 - lengthCodePrefixBits)];
            if (entry == 0) {
                bits->bitPos = start + taken;
                bits->error = 1;
                return 0;
            }
            uint32_t length = grouped ? entry & 15 : entry & 7, x = grouped ? entry >> 6 & 31 : entry >> 3;
            word <<= length;
            taken += length;
            if (x <= maxHuffmanCodeLength) {
                counts[m & 3][x]++;
                table->codeLengths[m] = (uint8_t)x;
                if (grouped) {
                    uint32_t more = entry >> 4 & 3, y = entry >> 11 & 31, z = entry >> 16;
                    counts[(m + 1) & 3][y] += more != 0;
                    counts[(m + 2) & 3][z] += more == 2;
                    table->codeLengths[m + 1] = (uint8_t)y;
                    table->codeLengths[m + 2] = (uint8_t)z;
                    m += more;
                }
                m++;
                continue;
            }
            uint32_t extra = runCodeExtraBits[x - zeroRunShort];
            uint32_t r = runCodeBase[x - zeroRunShort] + (uint32_t)(word >> (64 - extra));
            word <<= extra;
            taken += extra;
            if (!takeLengthRun(table, x, r, &m)) {
                bits->bitPos = start + taken;
                return 0;
            }
            counts[0][table->codeLengths[m - 1]] += r;
        }
        bits->bitPos = start + taken;
    }
    *position = m;
    return 1;
}

// The symbols of each length are counted as they are read (into counted, 17 counts), which
// spares the build a pass over them: a literal length into one of four counts in turn, as
// the build would count it, a run at once.
static int readCodeLengths(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch, uint32_t* counted) {
    if (!readLengthCodeLengths(bits, table, scratch) || !buildCode<false>(scratch)) return 0;
    uint32_t counts[4][maxHuffmanCodeLength + 1] = {};
    // symbol << 3 | length for each prefix, 0 for a prefix that begins no code.
    uint8_t byPrefix[1u << lengthCodePrefixBits] = {};
    for (uint32_t x = 0; x < codeLengthCodeCount; x++) {
        uint32_t word = scratch->codeWords[x], L = word & 0xFFFF;
        if (L == 0) continue;
        uint32_t first = (word >> (32 - L)) << (lengthCodePrefixBits - L);
        memset(byPrefix + first, (int)(x << 3 | L), 1u << (lengthCodePrefixBits - L));
    }
    uint32_t n = table->symbolCount, m = 0;
    if (n >= fewestGroupedLengthSymbols) {
        uint32_t groups[1u << lengthGroupPrefixBits];
        buildLengthGroups(byPrefix, groups);
        if (!readLengthWords<true>(bits, table, byPrefix, groups, counts, &m)) return 0;
    }
    if (!readLengthWords<false>(bits, table, byPrefix, nullptr, counts, &m)) return 0;
    while (m < n) {
        if (bits->error) return 0;
        uint32_t entry = byPrefix[peekBits(bits, lengthCodePrefixBits)];
        if (entry == 0) {
            bits->error = 1;
            return 0;
        }
        skipBits(bits, entry & 7);
        if (bits->error) return 0;
        uint32_t from = m;
        if (!takeLengthCode(bits, table, entry >> 3, &m)) return 0;
        counts[0][table->codeLengths[from]] += m - from;
    }
    for (uint32_t L = 0; L <= maxHuffmanCodeLength; L++)
        counted[L] = counts[0][L] + counts[1][L] + counts[2][L] + counts[3][L];
    return !bits->error;
}

// The same through the code-length code's decoding table, one symbol at a time.
static int readCodeLengthsPlain(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    if (!readLengthCodeLengths(bits, table, scratch) || !buildHuffmanTable(scratch)) return 0;
    uint32_t n = table->symbolCount, m = 0;
    while (m < n) {
        if (bits->error) return 0;
        if (!takeLengthCode(bits, table, decodeSymbol(bits, scratch), &m)) return 0;
    }
    return !bits->error;
}

int readHuffmanTablePlain(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    return readCodeLengthsPlain(bits, table, scratch) && buildCode<true>(table);
}

int readHuffmanTable(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    uint32_t counted[maxHuffmanCodeLength + 1];
    return readCodeLengths(bits, table, scratch, counted) && buildCode<true>(table, counted);
}

int readHuffmanCode(BitBuffer* bits, HuffmanTable* table, HuffmanTable* scratch) {
    uint32_t counted[maxHuffmanCodeLength + 1];
    return readCodeLengths(bits, table, scratch, counted) && buildCode<false>(table, counted);
}
