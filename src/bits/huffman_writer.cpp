// The writing side of the CRN Huffman codes: length-limited code lengths from
// frequencies, canonical codes, and table descriptions that readHuffmanTable reads back.
#include "bits/huffman_writer.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "bits/huffman.h"

// Optimal (unlimited) code lengths for n >= 2 weights sorted ascending, in place: on
// return w[i] is the code length of the i-th lightest symbol. Built in place without a
// heap: internal nodes reuse the slots of the leaves they replace.
static void minimumRedundancyLengths(uint64_t* w, int n) {
    w[0] += w[1];
    int root = 0, leaf = 2;
    for (int next = 1; next < n - 1; next++) {
        if (leaf >= n || w[root] < w[leaf]) {
            w[next] = w[root];
            w[root++] = (uint64_t)next;
        } else {
            w[next] = w[leaf++];
        }
        if (leaf >= n || (root < next && w[root] < w[leaf])) {
            w[next] += w[root];
            w[root++] = (uint64_t)next;
        } else {
            w[next] += w[leaf++];
        }
    }
    // Depths of the internal nodes, from the root down (each slot links to its parent).
    w[n - 2] = 0;
    for (int next = n - 3; next >= 0; next--) w[next] = w[w[next]] + 1;
    // Leaf depths: the slots of each level not taken by internal nodes are leaves.
    int available = 1, used = 0, depth = 0;
    root = n - 2;
    int next = n - 1;
    while (available > 0) {
        while (root >= 0 && w[root] == (uint64_t)depth) {
            used++;
            root--;
        }
        while (available > used) {
            w[next--] = (uint64_t)depth;
            available--;
        }
        available = 2 * used;
        depth++;
        used = 0;
    }
}

int buildCodeLengths(const uint32_t* frequencies, uint32_t symbolCount, unsigned maxLength,
                     uint8_t* lengths) {
    if (symbolCount < 1 || symbolCount > maxHuffmanSymbols) return 0;
    if (maxLength < 1 || maxLength > maxHuffmanCodeLength) return 0;
    memset(lengths, 0, symbolCount);

    uint32_t n = 0;
    for (uint32_t s = 0; s < symbolCount; s++) n += frequencies[s] != 0;
    if (n <= 1) {
        uint32_t only = 0;
        while (only < symbolCount && frequencies[only] == 0) only++;
        lengths[only < symbolCount ? only : 0] = 1;
        return 1;
    }
    if ((uint64_t)n > (1ull << maxLength)) return 0;

    // One block: the weights, then the used symbols by ascending frequency (ties by symbol).
    uint8_t* block = (uint8_t*)malloc((size_t)n * (sizeof(uint64_t) + sizeof(uint16_t)));
    if (!block) return 0;
    uint64_t* weights = (uint64_t*)block;
    uint16_t* symbols = (uint16_t*)(weights + n);
    uint32_t k = 0;
    for (uint32_t s = 0; s < symbolCount; s++)
        if (frequencies[s] != 0) symbols[k++] = (uint16_t)s;
    std::stable_sort(symbols, symbols + n,
                     [frequencies](uint16_t x, uint16_t y) { return frequencies[x] < frequencies[y]; });
    for (k = 0; k < n; k++) weights[k] = frequencies[symbols[k]];
    minimumRedundancyLengths(weights, (int)n);

    // Limit the lengths: clamp, then while the code is over-full give up one longest
    // code and split a shorter code into two of the next length. Each round lowers the
    // Kraft sum by one unit of 2^-maxLength, so the code ends exactly complete.
    uint32_t countAt[maxHuffmanCodeLength + 1] = {0};
    for (k = 0; k < n; k++) countAt[weights[k] > maxLength ? maxLength : weights[k]]++;
    uint64_t kraft = 0;
    for (unsigned L = 1; L <= maxLength; L++) kraft += (uint64_t)countAt[L] << (maxLength - L);
    while (kraft > (1ull << maxLength)) {
        countAt[maxLength]--;
        for (unsigned L = maxLength - 1; L >= 1; L--) {
            if (countAt[L] != 0) {
                countAt[L]--;
                countAt[L + 1] += 2;
                break;
            }
        }
        kraft--;
    }
    // Hand the lengths out again, the longest to the least frequent symbols.
    k = 0;
    for (unsigned L = maxLength; L >= 1; L--)
        for (uint32_t c = 0; c < countAt[L]; c++) lengths[symbols[k++]] = (uint8_t)L;
    free(block);
    return 1;
}

void assignCanonicalCodes(const uint8_t* lengths, uint32_t symbolCount, uint16_t* codes) {
    uint32_t countAt[maxHuffmanCodeLength + 1] = {0};
    for (uint32_t s = 0; s < symbolCount; s++) countAt[lengths[s]]++;
    countAt[0] = 0;
    uint32_t nextCode[maxHuffmanCodeLength + 1] = {0};
    for (unsigned L = 2; L <= maxHuffmanCodeLength; L++) nextCode[L] = 2 * (nextCode[L - 1] + countAt[L - 1]);
    for (uint32_t s = 0; s < symbolCount; s++)
        codes[s] = lengths[s] != 0 ? (uint16_t)nextCode[lengths[s]]++ : 0;
}

// One code-length code of a description with the value of its extra bits.
struct LengthToken {
    uint8_t code;
    uint8_t extra;
};

static uint32_t extraBitsOf(uint8_t code) { return code < zeroRunShort ? 0 : runCodeExtraBits[code - zeroRunShort]; }
static uint32_t runBaseOf(uint8_t code) { return code < zeroRunShort ? 1 : runCodeBase[code - zeroRunShort]; }
static uint32_t runLimitOf(uint8_t code) { return runBaseOf(code) + (1u << extraBitsOf(code)) - 1; }
// Symbols a token covers.
static uint32_t tokenRun(LengthToken t) { return runBaseOf(t.code) + t.extra; }

// Symbols covered by a run starting at i whose every length equals value.
static uint32_t runLength(const uint8_t* lengths, uint32_t symbolCount, uint32_t i, uint8_t value) {
    uint32_t end = i;
    while (end < symbolCount && lengths[end] == value) end++;
    return end - i;
}

// The usual tokens: runs wherever at least three equal lengths follow each other.
static uint32_t greedyTokens(const uint8_t* lengths, uint32_t symbolCount, LengthToken* tokens) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < symbolCount;) {
        uint8_t value = lengths[i];
        uint32_t run = runLength(lengths, symbolCount, i, value);
        if (value != 0) {
            tokens[count++] = LengthToken{value, 0};
            i++;
            run--;
        }
        while (run >= 3) {
            uint8_t code = value == 0 ? (run >= 11 ? zeroRunLong : zeroRunShort)
                                      : (run >= 7 ? repeatRunLong : repeatRunShort);
            uint32_t take = std::min<uint32_t>(run, runLimitOf(code));
            tokens[count++] = LengthToken{code, (uint8_t)(take - runBaseOf(code))};
            i += take;
            run -= take;
        }
        for (; run != 0; run--, i++) tokens[count++] = LengthToken{value, 0};
    }
    return count;
}

// The cheapest tokens under given code-length code lengths (only codes that have a code).
static uint32_t cheapestTokens(const uint8_t* lengths, uint32_t symbolCount,
                               const uint8_t* tokenLengths, LengthToken* tokens, uint32_t* cost,
                               LengthToken* choice) {
    const uint32_t unreachable = 0xFFFFFFFFu;
    cost[symbolCount] = 0;
    uint32_t run = 0;   // equal lengths from i on
    for (uint32_t i = symbolCount; i-- > 0;) {
        uint8_t value = lengths[i];
        run = i + 1 < symbolCount && lengths[i + 1] == value ? run + 1 : 1;
        uint32_t best = unreachable;
        LengthToken bestToken = {0, 0};
        if (tokenLengths[value] != 0 && cost[i + 1] != unreachable) {
            best = tokenLengths[value] + cost[i + 1];
            bestToken = LengthToken{value, 0};
        }
        int zero = value == 0;
        int repeat = value != 0 && i > 0 && lengths[i - 1] == value;
        if (zero || repeat) {
            for (uint8_t code = zeroRunShort; code <= repeatRunLong; code++) {
                int isZeroCode = code <= zeroRunLong;
                if (isZeroCode != zero || tokenLengths[code] == 0) continue;
                uint32_t top = std::min<uint32_t>(run, runLimitOf(code));
                for (uint32_t r = runBaseOf(code); r <= top; r++) {
                    if (cost[i + r] == unreachable) continue;
                    uint32_t c = tokenLengths[code] + extraBitsOf(code) + cost[i + r];
                    if (c < best) {
                        best = c;
                        bestToken = LengthToken{code, (uint8_t)(r - runBaseOf(code))};
                    }
                }
            }
        }
        cost[i] = best;
        choice[i] = bestToken;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < symbolCount;) {
        LengthToken t = choice[i];
        tokens[count++] = t;
        i += tokenRun(t);
    }
    return count;
}

static void tokenLengthsFor(const LengthToken* tokens, uint32_t count, uint8_t* tokenLengths) {
    uint32_t frequencies[codeLengthCodeCount] = {0};
    for (uint32_t k = 0; k < count; k++) frequencies[tokens[k].code]++;
    buildCodeLengths(frequencies, codeLengthCodeCount, maxCodeLengthCodeLength, tokenLengths);
}

// Lengths the reader accepts: each at most 16, at least one used, not over-full.
static int describableLengths(const uint8_t* lengths, uint32_t symbolCount) {
    if (symbolCount < 1 || symbolCount > maxHuffmanSymbols) return 0;
    uint64_t kraft = 0;
    for (uint32_t s = 0; s < symbolCount; s++) {
        if (lengths[s] > maxHuffmanCodeLength) return 0;
        if (lengths[s] != 0) kraft += 1ull << (maxHuffmanCodeLength - lengths[s]);
    }
    return kraft != 0 && kraft <= (1ull << maxHuffmanCodeLength);
}

int writeHuffmanTable(BitWriter* writer, const uint8_t* lengths, uint32_t symbolCount) {
    if (!describableLengths(lengths, symbolCount)) return 0;
    // Per symbol: a token and a choice of the search (4 bytes), and its cost.
    uint8_t* scratch = (uint8_t*)malloc((size_t)symbolCount * 2 * sizeof(LengthToken) +
                                        ((size_t)symbolCount + 1) * sizeof(uint32_t));
    if (!scratch) return 0;
    LengthToken* tokens = (LengthToken*)scratch;
    LengthToken* choice = tokens + symbolCount;
    uint32_t* cost = (uint32_t*)(choice + symbolCount);

    // Code the greedy tokens, find the cheapest tokens under that code, then code those:
    // the final code is optimal for the final tokens, so it is never worse than the greedy.
    uint8_t tokenLengths[codeLengthCodeCount];
    uint32_t count = greedyTokens(lengths, symbolCount, tokens);
    tokenLengthsFor(tokens, count, tokenLengths);
    count = cheapestTokens(lengths, symbolCount, tokenLengths, tokens, cost, choice);
    tokenLengthsFor(tokens, count, tokenLengths);

    uint16_t tokenCodes[codeLengthCodeCount];
    assignCanonicalCodes(tokenLengths, codeLengthCodeCount, tokenCodes);
    uint32_t storedCount = codeLengthCodeCount;
    while (storedCount > 1 && tokenLengths[codeLengthCodeOrder[storedCount - 1]] == 0) storedCount--;

    putBits(writer, symbolCount, 14);
    putBits(writer, storedCount, 5);
    for (uint32_t j = 0; j < storedCount; j++) putBits(writer, tokenLengths[codeLengthCodeOrder[j]], 3);
    for (uint32_t k = 0; k < count; k++) {
        uint8_t code = tokens[k].code;
        putBits(writer, tokenCodes[code], tokenLengths[code]);
        putBits(writer, tokens[k].extra, extraBitsOf(code));
    }
    free(scratch);
    return !bitWriterFailed(writer);
}
