// Re-emitting the bitstream of one mip level with the file's own Huffman codes.
#pragma once
#include <cstdint>
#include "bits/bit_buffer.h"
#include "bits/bit_run.h"
#include "bits/huffman.h"
#include "rebuild/block_model.h"

// For the lambdas of the level coders' rows, which the compiler would otherwise call.
#define QVTX_INLINE __attribute__((always_inline))

struct ColumnState {
    uint16_t colorIndex;
    uint16_t alphaIndex;
    uint8_t pendingCode;
};

// What both level coders share. The palette index difference that a delta symbol codes:
// (count - current + index) mod count, for index and current below count, without a
// division.
inline uint32_t indexDifference(uint32_t index, uint32_t current, uint32_t count) {
    uint32_t difference = index - current;
    return index < current ? difference + count : difference;
}

// Where a level coder writes the code words of a row. A run where the row fits for
// certain, with a word without a code noted and failing the row at its end; every word
// checked as encodeSymbol checks it near the end of the region. At most
// bitRunWordsPerSettle words between settles.
struct RunOutput {
    BitRun run;
    uint32_t missing;   // runMissingWord set once a word without a code was put
    inline __attribute__((always_inline)) void put(uint32_t word) {
        missing |= word - 1;
        runCodeWord(&run, word);
    }
    inline __attribute__((always_inline)) void settle() { settleBitRun(&run); }
};

struct CheckedOutput {
    BitSink* sink;
    inline __attribute__((always_inline)) void put(uint32_t word) { sinkCheckedCodeWord(sink, word); }
    inline __attribute__((always_inline)) void settle() {}
    inline __attribute__((always_inline)) void flushIfFull() {}
};

// A RunOutput whose words gather in a list first and go into the run a list at a time: the
// loop that decides them then keeps no bit state, and the one that writes them little else.
// flushIfFull is called at least every wordListSlack words.
enum : uint32_t { wordListSize = 240, wordListSlack = 16 };
struct WordListOutput {
    uint32_t count;
    uint32_t* words;   // wordListSize + wordListSlack of them
    RunOutput run;
    inline __attribute__((always_inline)) void put(uint32_t word) { words[count++] = word; }
    inline __attribute__((always_inline)) void flush() {
        run.missing |= bestRunCodeWordList()(&run.run, words, count);
        count = 0;
    }
    inline __attribute__((always_inline)) void flushIfFull() {
        if (count >= wordListSize) flush();
    }
};

// Codes one row with codeRow(list) into a sink known to have room for a run of the row's
// bits; codeRow calls flushIfFull often enough. 1, or 0 when codeRow failed or a word
// could not be written.
template <class CodeRow>
inline __attribute__((always_inline)) int codeRowIntoList(BitSink* sink, CodeRow codeRow) {
    uint32_t words[wordListSize + wordListSlack];
    WordListOutput out = {0, words, {beginBitRun(sink), 0}};
    int ok = codeRow(out);
    out.flush();
    ok = ok && !(out.run.missing & runMissingWord);
    endBitRun(out.run.run, sink);
    return ok;
}

// codeRowInto where codeRow calls flushIfFull often enough for a WordListOutput.
template <class CodeRow>
inline __attribute__((always_inline)) int codeRowThroughList(BitSink* sink, uint64_t rowBits, CodeRow codeRow) {
    if (sinkHasRunRoom(sink, rowBits)) return codeRowIntoList(sink, codeRow);
    CheckedOutput out = {sink};
    return codeRow(out) && !sink->error;
}

// Codes one row with codeRow(output) into the sink, through a run where rowBits bits fit
// for certain; 1, or 0 when codeRow failed or a word could not be written.
template <class CodeRow>
inline __attribute__((always_inline)) int codeRowInto(BitSink* sink, uint64_t rowBits, CodeRow codeRow) {
    if (sinkHasRunRoom(sink, rowBits)) {
        RunOutput out = {beginBitRun(sink), 0};
        int ok = codeRow(out) && !(out.missing & runMissingWord);
        endBitRun(out.run, sink);
        return ok;
    }
    CheckedOutput out = {sink};
    return codeRow(out) && !sink->error;
}

// Ends a level's sink and passes on its result. The sink is passed on by value only, so
// that it can live in registers.
inline int finishLevel(BitSink sink, BitBuffer* bits, int ok) {
    endBitSink(sink, bits);
    return ok;
}

// What the blocks before an even row of a level leave for those from it on: the current
// indices (those of the block before in coding order) and each column's indices. The
// columns' pending codes are set afresh in every even row.
struct LevelRowState {
    uint32_t colorIndex;
    uint32_t alphaIndex;
    ColumnState columns[maxBlocksAcross];
};

// The state at the start of a level: every index 0.
void startLevelRowState(LevelRowState* state, uint32_t blocksX);

// The rows of a level in coding order, over all its faces: face f's row r is row
// f * blocksY + r.
inline uint32_t levelCodingRows(const CrnLayout* layout, uint32_t level) {
    return levelGeometry(layout, level).blocksY * layout->faceCount;
}

// Codes the coding rows [firstRow, endRow) of a level (firstRow even, blocksX within
// maxBlocksAcross) from *state, which the rows before left, into bits from its bitPos on;
// *state becomes what these rows leave when they are coded. chunks are the level's chunk
// bytes, from its first chunk. 1 on success, 0 where codeLevelData would fail.
int codeLevelRows(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level, BitBuffer* bits,
                  uint64_t firstBlock, const uint8_t* chunks, const BlockValues* values, ByteCursor* ordinals,
                  uint32_t firstRow, uint32_t endRow, LevelRowState* state);

int codeLevelData(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level,
                  BitBuffer* bits, uint64_t firstBlock, const BlockValues* values,
                  ByteCursor* ordinals, StreamSet* streams);

// The reference coder: the level's blocks one at a time, each value looked up in its
// palette where it is coded, each reuse checked against the palette entry, every symbol
// written through encodeSymbol. codeLevelData is tested against it.
int codeLevelDataPlain(DecodeWorkspace* workspace, const CrnLayout* layout, uint32_t level,
                       BitBuffer* bits, uint64_t firstBlock, const BlockValues* values,
                       ByteCursor* ordinals, StreamSet* streams);

// The chunk symbol a DXT5 encoder would pick from endpoint equality with left/upper
// neighbours: for one chunk, the plain form that predictChunkRow is checked against.
uint32_t predictChunkSymbol(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints,
                            uint64_t faceFirstBlock, uint32_t column, uint32_t row,
                            uint32_t blocksX);
// predictChunkSymbol of every chunk of the row pair starting at the even row `row`, into
// predictions[column / 2] (blocksX / 2 of them).
void predictChunkRow(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints, uint64_t faceFirstBlock,
                     uint32_t row, uint32_t blocksX, uint8_t* predictions);
typedef void PredictChunkRowFn(const uint8_t* alphaBlocks, const uint8_t* colorEndpoints, uint64_t faceFirstBlock,
                               uint32_t row, uint32_t blocksX, uint8_t* predictions);
// The same in AVX-512, null where the processor or the build lacks it; the best form the
// processor has, chosen once.
PredictChunkRowFn* avx512PredictChunkRow();
PredictChunkRowFn* bestPredictChunkRow();

// Blocks are coded in block number order, so the values of the blocks ahead are known: the
// coder keeps those of two groups of blocks, by palette kind, with the first slot of each in
// its palette's index, and fetches the slots of one group while it codes the other, a block
// a group ahead of the one it codes.
enum : uint32_t { keyGroupSize = 8, keyRingSize = 2 * keyGroupSize };
struct KeyRing {
    uint64_t values[paletteKindCount][keyRingSize];
    uint32_t slots[paletteKindCount][keyRingSize];
};

// The keys of the count (1 to keyGroupSize) blocks from first into the ring from position
// at on: DXT5 blocks whose alpha selectors are looked up as the blocks store them. The
// plain form, the AVX-512 one (null where the processor or the build lacks it), and the
// best the processor has, chosen once.
void loadKeyedGroup(const BlockValues* values, const PaletteTable* palettes, uint64_t first, uint32_t count,
                    KeyRing* ring, uint32_t at);
typedef void LoadKeyGroupFn(const BlockValues* values, const PaletteTable* palettes, uint64_t first,
                            uint32_t count, KeyRing* ring, uint32_t at);
LoadKeyGroupFn* avx512LoadKeyedGroup();
LoadKeyGroupFn* bestLoadKeyedGroup();
