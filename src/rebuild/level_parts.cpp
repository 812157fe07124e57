// Coding a large file's levels in parts: planning the parts, predicting where each starts,
// coding it apart or in place, and placing the parts in order.
//
// A part's start is its state (rows of a level start from what the rows before leave:
// see LevelRowState) and its position in stream 7. Each is predicted, and checked when the
// part is placed against what the parts before it really left, so no input can make the
// bits differ from those of the coder alone; a wrong prediction only costs coding again.
// - When no palette holds a value twice, each value has one entry and no ordinal is ever
//   read: a block coded without failing leaves as its indices the entries of its own
//   endpoints (a new block looks them up; a reused index must hold them), so the start is
//   the lookup of the row above's values.
// - Otherwise each part is walked first, apart and at once: its reuse codes and which of
//   its lookups read an ordinal give how many ordinals it reads and, for each index it
//   leaves, where that index comes from (a block's lookup, with the n-th ordinal's pick
//   where the block's value is repeated, or the start state). The walks of all parts run at
//   the same time; then, in order, each start follows from the one before in a few steps.
//   A level's chunk bytes follow the ordinals of the level before, so they are known once
//   that level's last start is.
#include "rebuild/level_parts.h"

#include <cstring>

#include "platform/threads.h"

namespace {

// The levels from the first whose blocks, with those of every level after, make less than
// half a part: coded by the file's thread once the parts are placed. Each of them in a part
// of its own would cost a turn or two of hand-offs, and their walks a chain of their own,
// for less coding than one of those turns.
uint32_t serialTailLevel(const CrnLayout* layout, uint32_t partBlocks) {
    uint64_t after = 0;
    uint32_t level = layout->levelCount;
    while (level > 1 && after + levelGeometry(layout, level - 1).blockCount < partBlocks / 2)
        after += levelGeometry(layout, --level).blockCount;
    return level;
}

uint32_t planParts(LevelPartsRun* run, const CrnLayout* layout, uint32_t partBlocks) {
    uint32_t count = 0;
    for (uint32_t level = 0; level < run->serialFrom; level++) {
        uint32_t blocksX = levelGeometry(layout, level).blocksX;
        uint32_t rows = levelCodingRows(layout, level);
        uint32_t partRows = (partBlocks / blocksX) & ~1u;
        if (partRows < 2) partRows = 2;
        run->firstPart[level] = count;
        for (uint32_t row = 0; row < rows; row += partRows) {
            if (count == maxLevelParts) return 0;
            uint32_t end = rows - row > partRows ? row + partRows : rows;
            run->parts[count++] = LevelPart{level, row, end};
        }
    }
    return count;
}

uint64_t chunkBytesOf(const CrnLayout* layout, uint32_t level) { return levelGeometry(layout, level).blockCount / 4; }
uint32_t blocksAcross(const LevelPartsRun* run, uint32_t level) { return levelGeometry(run->layout, level).blocksX; }
bool lastOfLevel(const LevelPartsRun* run, uint32_t index) {
    return index + 1 == run->partCount || run->parts[index + 1].level != run->parts[index].level;
}

void copyState(LevelRowState* to, const LevelRowState* from, uint32_t blocksX) {
    if (to == from) return;   // a prediction passed on unchanged
    to->colorIndex = from->colorIndex;
    to->alphaIndex = from->alphaIndex;
    memcpy(to->columns, from->columns, blocksX * sizeof to->columns[0]);
}

bool sameState(const LevelRowState* a, const LevelRowState* b, uint32_t blocksX) {
    if (a->colorIndex != b->colorIndex || a->alphaIndex != b->alphaIndex) return false;
    for (uint32_t column = 0; column < blocksX; column++)
        if (a->columns[column].colorIndex != b->columns[column].colorIndex ||
            a->columns[column].alphaIndex != b->columns[column].alphaIndex)
            return false;
    return true;
}

// --- Guessing a start from values (no palette holds a value twice) -----------------------

// A value not in its palette gives 0: the coding of its block fails, and with it the level.
void guessStart(const LevelPartsRun* run, const LevelPart* part, LevelPartStart* start) {
    uint32_t blocksX = blocksAcross(run, part->level);
    startLevelRowState(&start->state, blocksX);
    start->ordinalPos = run->chunkPos[part->level] + chunkBytesOf(run->layout, part->level);
    if (part->firstRow == 0) return;
    const PaletteTable* colors = &run->workspace->paletteTables[paletteColorEndpoints];
    const PaletteTable* alphas = &run->workspace->paletteTables[paletteAlphaEndpoints];
    ByteCursor noOrdinals = {};
    uint64_t above = run->firstBlock[part->level] + (uint64_t)(part->firstRow - 1) * blocksX;
    for (uint32_t column = 0; column < blocksX; column++) {
        uint32_t color = findPaletteIndex(colors, blockValueOfKind(run->values, paletteColorEndpoints, above + column),
                                          &noOrdinals);
        uint32_t alpha = findPaletteIndex(alphas, blockValueOfKind(run->values, paletteAlphaEndpoints, above + column),
                                          &noOrdinals);
        start->state.columns[column].colorIndex = (uint16_t)(color < colors->count ? color : 0);
        start->state.columns[column].alphaIndex = (uint16_t)(alpha < alphas->count ? alpha : 0);
    }
    start->state.colorIndex = start->state.columns[blocksX - 1].colorIndex;
    start->state.alphaIndex = start->state.columns[blocksX - 1].alphaIndex;
}

// --- Walking a part: where the indices it leaves come from ----------------------------

// An index a part leaves, by its source: the lookup of a block of the part (with the n-th
// ordinal the part reads, where its value is repeated); a column's index at the part's
// start; or the current index at its start. Only the indices that a part leaves are ever
// looked up again, so the walk itself looks up nothing but whether values are repeated.
enum : uint64_t {
    sourceBlock = 0ull << 62,
    sourceEntry = 1ull << 62,   // a block's lookup made already: its entry (the first equal one)
    sourceColumn = 2ull << 62,
    sourceCurrent = 3ull << 62,
    sourceKind = 3ull << 62,
    sourceHasOrdinal = 1ull << 32,
    sourceOrdinalShift = 33,
    sourceOrdinalMask = (1ull << 20) - 1,
};

struct PartWalk {
    uint64_t colorCurrent, alphaCurrent;
    uint32_t ordinalCount;
    uint64_t colors[maxBlocksAcross], alphas[maxBlocksAcross];
};

enum : uint32_t { maxWalkedBlocks = 32768 };

// Whether a lookup of key reads an ordinal: a value held twice. The run's bitmap of such
// keys' hashes answers most lookups from one bit; the slots answer the others.
inline bool readsOrdinal(const LevelPartsRun* run, int kind, uint64_t key) {
    uint32_t bit = repeatedKeyBit(key);
    if (!(run->repeatedKeys[kind][bit >> 6] >> (bit & 63) & 1)) return false;
    const PaletteTable* table = &run->workspace->paletteTables[kind];
    uint64_t content = table->slots[probePaletteSlots(table, key, firstPaletteSlot(table, key))];
    return (content & paletteSlotRepeated) != 0;
}

// The source of a new block's endpoint index, counting the ordinal its lookup reads.
inline uint64_t blockSource(const LevelPartsRun* run, int kind, uint64_t key, uint64_t block, uint32_t* ordinals) {
    if (!readsOrdinal(run, kind, key)) return sourceBlock | block;
    return sourceBlock | block | sourceHasOrdinal | (uint64_t)(*ordinals)++ << sourceOrdinalShift;
}

// The reuse codes and lookups of the part as the level coder makes them, without their
// checks: where the coder would fail, the level fails, and nothing walked here is used.
template <bool alphaKeys>
void walkPart(const LevelPartsRun* run, const LevelPart* part, const uint8_t* levelChunks, PartWalk* walk) {
    const CrnLayout* layout = run->layout;
    const BlockValues* values = run->values;
    LevelGeometry g = levelGeometry(layout, part->level);
    uint64_t faceBlocks = (uint64_t)g.blocksX * g.blocksY;
    uint64_t levelFirst = run->firstBlock[part->level];
    for (uint32_t column = 0; column < g.blocksX; column++) {
        walk->colors[column] = sourceColumn | column;
        walk->alphas[column] = sourceColumn | column;
    }
    uint64_t color = sourceCurrent, alpha = sourceCurrent;
    uint32_t ordinals = 0;
    uint8_t pendingCodes[maxBlocksAcross];
    uint8_t predictions[maxBlocksAcross / 2];
    const uint8_t* chunks = levelChunks + (uint64_t)(part->firstRow / 2) * (g.blocksX / 2);
    for (uint32_t codingRow = part->firstRow; codingRow < part->endRow; codingRow++) {
        uint32_t face = codingRow / g.blocksY;
        uint32_t row = codingRow - face * g.blocksY;
        uint64_t rowFirst = levelFirst + (uint64_t)codingRow * g.blocksX;
        if (!(row & 1))
            predictChunkRow(values->alphaBlocks, values->colorEndpoints, levelFirst + face * faceBlocks, row,
                            g.blocksX, predictions);
        uint32_t pending = 0;
        for (uint32_t column = 0; column < g.blocksX; column++) {
            uint32_t code;
            if (row & 1) {
                code = pendingCodes[column];
            } else if (!(column & 1)) {
                uint32_t symbol = *chunks++ ^ predictions[column / 2];
                pendingCodes[column] = (uint8_t)((symbol >> 2) & 3);
                pending = symbol >> 4;
                code = symbol & 3;
            } else {
                code = pending & 3;
                pendingCodes[column] = (uint8_t)((pending >> 2) & 3);
                pending >>= 4;
            }
            uint64_t block = rowFirst + column;
            if (code == 0) {
                color = blockSource(run, paletteColorEndpoints, blockValueOfKind(values, paletteColorEndpoints, block),
                                    block, &ordinals);
                alpha = blockSource(run, paletteAlphaEndpoints, blockValueOfKind(values, paletteAlphaEndpoints, block),
                                    block, &ordinals);
                walk->colors[column] = color;
                walk->alphas[column] = alpha;
            } else if (code == 1) {
                walk->colors[column] = color;
                walk->alphas[column] = alpha;
            } else {
                color = walk->colors[column];
                alpha = walk->alphas[column];
            }
            ordinals += readsOrdinal(run, paletteColorSelectors, blockValueOfKind(values, paletteColorSelectors, block));
            uint64_t alphaKey = alphaKeys ? loadLE48(values->alphaBlocks + 8 * block + 2)
                                          : blockValueOfKind(values, paletteAlphaSelectors, block);
            ordinals += readsOrdinal(run, paletteAlphaSelectors, alphaKey);
        }
    }
    walk->colorCurrent = color;
    walk->alphaCurrent = alpha;
    walk->ordinalCount = ordinals;
}

// The entry that ordinal n picks among the entries equal to first, as a lookup would; 0
// where it picks none (the lookup gives count and the block fails).
uint32_t pickEqual(const PaletteTable* table, uint32_t first, uint32_t ordinal) {
    uint32_t entry = first;
    for (; ordinal != 0; ordinal--) {
        uint32_t link = table->chain[entry];
        if (link == 0) return 0;
        entry = link - 1u;
    }
    return entry;
}

// A block's source as the entry its lookup finds (the first of those equal to its value,
// with the ordinal that picks among them kept): the probe needs no start, so it is made
// before the part's turn and the turn only follows chains.
uint64_t entrySource(const LevelPartsRun* run, int kind, uint64_t source) {
    if ((source & sourceKind) != sourceBlock) return source;
    const PaletteTable* table = &run->workspace->paletteTables[kind];
    uint64_t key = blockValueOfKind(run->values, kind, (uint32_t)source);
    uint64_t content = table->slots[probePaletteSlots(table, key, firstPaletteSlot(table, key))];
    if (content == 0) return sourceEntry;   // not in the palette: the block fails
    uint32_t first = paletteSlotEntry(content);
    return sourceEntry | (source & ~(sourceKind | 0xFFFFFFFFull)) | first;
}

// Every block source of the walk as its entry.
void lookUpWalk(const LevelPartsRun* run, uint32_t blocksX, PartWalk* walk) {
    for (uint32_t column = 0; column < blocksX; column++) {
        walk->colors[column] = entrySource(run, paletteColorEndpoints, walk->colors[column]);
        walk->alphas[column] = entrySource(run, paletteAlphaEndpoints, walk->alphas[column]);
    }
    walk->colorCurrent = entrySource(run, paletteColorEndpoints, walk->colorCurrent);
    walk->alphaCurrent = entrySource(run, paletteAlphaEndpoints, walk->alphaCurrent);
}

uint32_t resolveSource(const LevelPartsRun* run, int kind, uint64_t source, const uint16_t* ordinals,
                       uint32_t atStart, const uint16_t* columnsAtStart) {
    source = entrySource(run, kind, source);
    switch (source & sourceKind) {
    case sourceEntry: {
        uint32_t first = (uint32_t)source;
        if (!(source & sourceHasOrdinal)) return first;
        return pickEqual(&run->workspace->paletteTables[kind], first,
                         ordinals[source >> sourceOrdinalShift & sourceOrdinalMask]);
    }
    case sourceColumn: return columnsAtStart[source & 0xFFFF];
    default: return atStart;
    }
}

// The start of the part after the walked one, from the walked part's start: reads its
// ordinals from stream 7 (into room for `room` of them), then resolves every source.
// A stream that ends early leaves a start that placing will find wrong.
void followWalk(const LevelPartsRun* run, uint32_t level, const PartWalk* walk, LevelPartStart* start,
                uint16_t* ordinals, uint64_t room) {
    ByteCursor cursor = run->ordinals;
    if (start->ordinalPos > cursor.size) return;   // a start already wrong: so is the next
    cursor.pos = start->ordinalPos;
    uint32_t count = walk->ordinalCount;
    bool fits = count <= room;
    for (uint32_t i = 0; i < count; i++) {
        // Most ordinals take one byte: read as readVarint would, without its steps.
        uint32_t ordinal;
        if (cursor.pos < cursor.size && cursor.data[cursor.pos] < 0x80 && !cursor.error)
            ordinal = cursor.data[cursor.pos++];
        else
            ordinal = readVarint(&cursor);
        if (fits) ordinals[i] = (uint16_t)(ordinal < 0xFFFF ? ordinal : 0xFFFF);
    }
    if (!fits) {
        // No room for their picks: a start that placing finds wrong.
        start->ordinalPos = ~(uint64_t)0;
        return;
    }
    uint32_t blocksX = blocksAcross(run, level);
    // The start state's columns, apart, since they are replaced as they are resolved.
    uint16_t colorAtStart[maxBlocksAcross], alphaAtStart[maxBlocksAcross];
    for (uint32_t column = 0; column < blocksX; column++) {
        colorAtStart[column] = start->state.columns[column].colorIndex;
        alphaAtStart[column] = start->state.columns[column].alphaIndex;
    }
    uint32_t color = start->state.colorIndex, alpha = start->state.alphaIndex;
    for (uint32_t column = 0; column < blocksX; column++) {
        start->state.columns[column].colorIndex = (uint16_t)resolveSource(
            run, paletteColorEndpoints, walk->colors[column], ordinals, color, colorAtStart);
        start->state.columns[column].alphaIndex = (uint16_t)resolveSource(
            run, paletteAlphaEndpoints, walk->alphas[column], ordinals, alpha, alphaAtStart);
    }
    start->state.colorIndex =
        resolveSource(run, paletteColorEndpoints, walk->colorCurrent, ordinals, color, colorAtStart);
    start->state.alphaIndex =
        resolveSource(run, paletteAlphaEndpoints, walk->alphaCurrent, ordinals, alpha, alphaAtStart);
    start->ordinalPos = cursor.error ? ~(uint64_t)0 : cursor.pos;
}

// --- Turns ---------------------------------------------------------------------------

// A turn counts up through every part, so slot index % turnWakeSlots takes the value index
// exactly when the turn comes to part index; until then it holds an earlier one.
void sleepUntilTurn(std::atomic<uint32_t>* turn, std::atomic<uint32_t>* wakes, uint32_t index) {
    std::atomic<uint32_t>* wake = &wakes[index % turnWakeSlots];
    for (;;) {
        if (turn->load(std::memory_order_acquire) >= index) return;
        uint32_t seen = wake->load(std::memory_order_acquire);
        if (seen >= index) continue;   // come meanwhile: the turn shows it
        wake->wait(seen, std::memory_order_acquire);
    }
}

// About 60 microseconds of pauses: longer than a turn of following or placing a part, and
// than a sleeping thread takes to wake.
enum : uint32_t { turnSpins = 2048 };

// Asleep until the part before has its turn, then spinning for a while: a part's turn
// comes when the one before has been followed or placed, which takes less time than
// waking a sleeping thread, and every turn waiting on a wake-up would hold up all the
// parts after it. One whose part before takes longer (is coded in place) sleeps again.
void awaitTurn(std::atomic<uint32_t>* turn, std::atomic<uint32_t>* wakes, uint32_t index) {
    if (index > 0) sleepUntilTurn(turn, wakes, index - 1);
    for (uint32_t spin = 0; spin < turnSpins; spin++) {
        if (turn->load(std::memory_order_acquire) >= index) return;
        pauseSpinning();
    }
    sleepUntilTurn(turn, wakes, index);
}

void passTurn(std::atomic<uint32_t>* turn, std::atomic<uint32_t>* wakes, uint32_t index) {
    turn->store(index + 1, std::memory_order_release);
    std::atomic<uint32_t>* wake = &wakes[(index + 1) % turnWakeSlots];
    wake->store(index + 1, std::memory_order_release);
    wake->notify_all();
}

// The predicted start of part index is in run->predicted; sets it to that of the part
// after, from end (the start of the part after, as predicted or coded), and passes the turn.
void passPrediction(LevelPartsRun* run, uint32_t index, const LevelPartStart* end) {
    const LevelPart* part = &run->parts[index];
    if (!lastOfLevel(run, index)) {
        copyState(&run->predicted.state, &end->state, blocksAcross(run, part->level));
        run->predicted.ordinalPos = end->ordinalPos;
    } else if (part->level + 1 < run->layout->levelCount) {
        // The next level's chunk bytes follow this level's ordinals.
        uint32_t next = part->level + 1;
        uint64_t at = end->ordinalPos;
        bool fits = at <= run->ordinals.size && run->ordinals.size - at >= chunkBytesOf(run->layout, next);
        run->chunksShort[next] = !fits;
        run->chunkPos[next] = fits ? at : 0;
        startLevelRowState(&run->predicted.state, blocksAcross(run, next));
        run->predicted.ordinalPos = run->chunkPos[next] + chunkBytesOf(run->layout, next);
    }
    passTurn(&run->nextPredicted, run->predictedWakes, index);
}

// --- Coding and placing --------------------------------------------------------------

int codePart(LevelPartsRun* run, const LevelPart* part, BitBuffer* bits, LevelRowState* state, ByteCursor* ordinals) {
    return codeLevelRows(run->workspace, run->layout, part->level, bits, run->firstBlock[part->level],
                         run->ordinals.data + run->chunkPos[part->level], run->values, ordinals, part->firstRow,
                         part->endRow, state);
}

struct RegionBits {
    uint8_t* bytes;
    uint64_t size;
};

RegionBits regionOf(const LevelPartsRun* run, uint32_t level) {
    const LevelRegion* region = &run->layout->levels[level];
    return RegionBits{run->file + region->offset, region->size};
}

uint64_t loadBE64(const uint8_t* bytes) {
    uint64_t word;
    memcpy(&word, bytes, 8);
    return __builtin_bswap64(word);
}

void orBE64(uint8_t* bytes, uint64_t value) {
    uint64_t word = __builtin_bswap64(loadBE64(bytes) | value);
    memcpy(bytes, &word, 8);
}

// Byte k of count bits of source written from bit `shift` of a byte on: the low bits of
// source[k - 1] and the high bits of source[k].
uint8_t joinedByte(const uint8_t* source, uint64_t sourceBytes, unsigned shift, uint64_t k) {
    uint32_t high = k < sourceBytes ? source[k] : 0;
    if (shift == 0) return (uint8_t)high;
    uint32_t low = k > 0 ? source[k - 1] : 0;
    return (uint8_t)(high >> shift | low << (8 - shift));
}

uint64_t joinedBytes(uint64_t count, unsigned shift) { return (shift + count + 7) / 8; }

// ORs bytes [from, to) of count bits of source written from bit `shift` of out[0] on into out.
void joinByteRange(uint8_t* out, const uint8_t* source, uint64_t count, unsigned shift, uint64_t from, uint64_t to) {
    uint64_t sourceBytes = (count + 7) / 8;
    uint64_t k = from;
    if (k == 0 && k < to) out[k++] |= joinedByte(source, sourceBytes, shift, 0);
    for (; k + 8 <= to && k + 8 <= sourceBytes; k += 8)
        orBE64(out + k, shift ? loadBE64(source + k) >> shift | (uint64_t)source[k - 1] << (64 - shift)
                              : loadBE64(source + k));
    for (; k < to; k++) out[k] |= joinedByte(source, sourceBytes, shift, k);
}

// ORs the first count bits of source in at bit position at of destination, whose bits from
// at on are all zero, as the bit writer would have written them there.
void joinBits(uint8_t* destination, uint64_t at, const uint8_t* source, uint64_t count) {
    if (count == 0) return;
    unsigned shift = (unsigned)(at & 7);
    joinByteRange(destination + (at >> 3), source, count, shift, 0, joinedBytes(count, shift));
}

// Codes the part in place at the end of those placed before it, from their true state.
void codeInPlace(LevelPartsRun* run, const LevelPart* part) {
    RegionBits region = regionOf(run, part->level);
    BitBuffer bits = {region.bytes, region.bytes, region.size, run->placedBits, 0};
    if (codePart(run, part, &bits, &run->placedState, &run->placedOrdinals)) {
        run->placedBits = bits.bitPos;
    } else {
        run->levelOk[part->level] = 0;
        run->levelEnd[part->level] = run->placedOrdinals;
    }
}

// A part coded apart, waiting to be placed.
struct CodedApart {
    const LevelPartStart* start;   // what it was coded from
    const LevelPartStart* end;     // what it left
    const uint8_t* bits;
    uint64_t bitCount;
    int ok;
    // Set where it is placed: the bytes its bits take there, whose first and last (which it
    // may share with the parts beside it) are joined in its turn and the others by its
    // taker after, beside the turns of the parts after it.
    uint8_t* joinAt;
    unsigned joinShift;
    uint64_t joinBytes;
};

// Parts of a cache line or more are joined by their takers, but for their first and last byte.
enum : uint64_t { takerJoinBytes = 64 };

// Sets up the placing of a level at its first part.
void beginPlacedLevel(LevelPartsRun* run, uint32_t level) {
    startLevelRowState(&run->placedState, blocksAcross(run, level));
    run->placedBits = 0;
    run->levelOk[level] = 1;
    ByteCursor at = level == 0 ? run->ordinals : run->levelEnd[level - 1];
    // Levels from one whose chunk bytes are not where they were predicted, or are cut
    // short, are left to the serial coder (which fails on short ones as it would alone).
    if (level > 0 && !run->levelOk[level - 1]) run->levelOk[level] = 0;
    else if (level < run->serialFrom && (run->chunksShort[level] || run->chunkPos[level] != at.pos || at.error))
        run->serialFrom = level;
    at.pos += chunkBytesOf(run->layout, level);
    run->placedOrdinals = at;
}

// Places part `index`, whose turn it is: the parts before it are placed, and nobody else
// touches the placing state until the turn is passed on. apart is null for a part coded
// in place now.
void placePart(LevelPartsRun* run, uint32_t index, CodedApart* apart) {
    const LevelPart* part = &run->parts[index];
    uint32_t level = part->level;
    uint32_t blocksX = blocksAcross(run, level);
    if (part->firstRow == 0) beginPlacedLevel(run, level);
    if (run->levelOk[level] && level < run->serialFrom && !run->cancelled.load(std::memory_order_relaxed)) {
        if (!apart) {
            codeInPlace(run, part);
        } else if (apart->ok && apart->start->ordinalPos == run->placedOrdinals.pos &&
                   sameState(&apart->start->state, &run->placedState, blocksX)) {
            RegionBits region = regionOf(run, level);
            // Bits past the region's end: coding in place would fail on them.
            if (apart->bitCount > 8 * region.size - run->placedBits) {
                run->levelOk[level] = 0;
                run->levelEnd[level] = run->placedOrdinals;
            } else {
                uint8_t* out = region.bytes + (run->placedBits >> 3);
                unsigned shift = (unsigned)(run->placedBits & 7);
                uint64_t bytes = joinedBytes(apart->bitCount, shift);
                if (bytes >= takerJoinBytes) {
                    joinByteRange(out, apart->bits, apart->bitCount, shift, 0, 1);
                    joinByteRange(out, apart->bits, apart->bitCount, shift, bytes - 1, bytes);
                    apart->joinAt = out;
                    apart->joinShift = shift;
                    apart->joinBytes = bytes;
                    run->joinsPending.fetch_add(1, std::memory_order_relaxed);
                } else {
                    joinBits(region.bytes, run->placedBits, apart->bits, apart->bitCount);
                }
                run->placedBits += apart->bitCount;
                copyState(&run->placedState, &apart->end->state, blocksX);
                run->placedOrdinals.pos = apart->end->ordinalPos;
            }
        } else {
            // A wrong prediction, or a part that failed or outgrew its scratch apart: the
            // true state decides.
            run->codedAgain++;
            codeInPlace(run, part);
        }
    }
    if (lastOfLevel(run, index)) {
        run->levelEndBits[level] = run->placedBits;
        if (run->levelOk[level]) run->levelEnd[level] = run->placedOrdinals;
    }
    passTurn(&run->nextPlaced, run->placedWakes, index);
}

}  // namespace

// Scratch of one thread: the part's start and end, its walk, the picks of its ordinals,
// the part coded apart and its bits.
struct LevelPartScratch {
    LevelPartStart* start;
    LevelPartStart* end;
    PartWalk* walk;
    CodedApart* coded;
    uint16_t* ordinals;
    uint64_t ordinalRoom;
    uint8_t* bits;
    uint64_t bitsRoom;
};

namespace {

using PartScratch = LevelPartScratch;

PartScratch carveScratch(uint8_t* scratch, uint64_t size) {
    PartScratch parts;
    parts.start = reinterpret_cast<LevelPartStart*>(scratch);
    parts.end = parts.start + 1;
    parts.walk = reinterpret_cast<PartWalk*>(parts.end + 1);
    parts.coded = reinterpret_cast<CodedApart*>(parts.walk + 1);
    parts.ordinals = reinterpret_cast<uint16_t*>(parts.coded + 1);
    parts.ordinalRoom = 4 * (uint64_t)levelPartBlocks;
    parts.bits = reinterpret_cast<uint8_t*>(parts.ordinals + parts.ordinalRoom);
    parts.bitsRoom = size - (uint64_t)(parts.bits - scratch);
    return parts;
}

// Codes a part apart from *scratch->start into the scratch bits, leaving *scratch->end.
CodedApart codeApart(LevelPartsRun* run, const LevelPart* part, const PartScratch* scratch) {
    uint32_t blocksX = blocksAcross(run, part->level);
    copyState(&scratch->end->state, &scratch->start->state, blocksX);
    // The most a part takes: a chunk code per four blocks and four codes per block, of at
    // most 16 bits each. One that takes more is coded again in place.
    uint64_t blocks = (uint64_t)(part->endRow - part->firstRow) * blocksX;
    uint64_t room = blocks * 9 + 8 < scratch->bitsRoom ? blocks * 9 + 8 : scratch->bitsRoom;
    memset(scratch->bits, 0, room);
    BitBuffer buffer = {scratch->bits, scratch->bits, room, 0, 0};
    if (run->testMode == 2) scratch->start->state.colorIndex ^= 1;
    ByteCursor ordinals = run->ordinals;
    ordinals.pos = scratch->start->ordinalPos;
    if (ordinals.pos > ordinals.size) ordinals.error = 1;
    CodedApart apart = {scratch->start, scratch->end, scratch->bits, 0, 0, nullptr, 0, 0};
    apart.ok = !ordinals.error && codePart(run, part, &buffer, &scratch->end->state, &ordinals);
    apart.bitCount = buffer.bitPos;
    scratch->end->ordinalPos = ordinals.error ? ~(uint64_t)0 : ordinals.pos;
    return apart;
}

void walkThePart(const LevelPartsRun* run, const LevelPart* part, PartWalk* walk) {
    const uint8_t* chunks = run->ordinals.data + run->chunkPos[part->level];
    if (run->workspace->paletteTables[paletteAlphaSelectors].alphaSelectorKeys) walkPart<true>(run, part, chunks, walk);
    else walkPart<false>(run, part, chunks, walk);
}

// Whether this thread takes the ready part over from its taker.
bool claimPart(std::atomic<uint8_t>* state) {
    uint8_t ready = partReady;
    return state->compare_exchange_strong(ready, partClaimed, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// Follows walked part `index`, whose turn it is, from the predicted start, in its taker's
// scratch, and passes the turn on.
void followPart(LevelPartsRun* run, uint32_t index, const PartScratch* scratch) {
    uint32_t level = run->parts[index].level;
    uint32_t blocksX = blocksAcross(run, level);
    copyState(&scratch->start->state, &run->predicted.state, blocksX);
    scratch->start->ordinalPos = run->predicted.ordinalPos;
    // The next start follows from this one and the walk.
    LevelPartStart* next = scratch->end;
    copyState(&next->state, &scratch->start->state, blocksX);
    next->ordinalPos = scratch->start->ordinalPos;
    followWalk(run, level, scratch->walk, next, scratch->ordinals, scratch->ordinalRoom);
    passPrediction(run, index, next);
}

// Once the turn is passed from part `index`: the parts after it that wait walked.
void followReady(LevelPartsRun* run, uint32_t index) {
    for (uint32_t next = index + 1; next < run->partCount && claimPart(&run->walkReady[next]); next++) {
        run->takenOver.fetch_add(1, std::memory_order_relaxed);
        followPart(run, next, run->takerScratch[run->partTaker[next]]);
    }
}

// Whether this thread codes walked part `index`: its taker, or one that finds it not begun
// when its turn to be placed has come.
bool takeCoding(LevelPartsRun* run, uint32_t index) {
    return run->codingTaken[index].exchange(1, std::memory_order_acq_rel) == 0;
}

// Codes part `index` in place, whose turn to be placed it is, when it is followed and its
// taker has not begun coding it (it may not be running: on a busy machine a thread woken
// may wait long for a core, and every part after waits for this one).
bool codeForTaker(LevelPartsRun* run, uint32_t index) {
    if (run->testMode || run->walkReady[index].load(std::memory_order_acquire) != partClaimed ||
        run->nextPredicted.load(std::memory_order_acquire) <= index || !takeCoding(run, index))
        return false;
    run->takenOver.fetch_add(1, std::memory_order_relaxed);
    placePart(run, index, nullptr);
    return true;
}

// Once part `index` is placed: the parts after it that wait coded, or that are not begun.
void placeReady(LevelPartsRun* run, uint32_t index) {
    for (uint32_t next = index + 1; next < run->partCount; next++) {
        if (claimPart(&run->codedReady[next])) {
            run->takenOver.fetch_add(1, std::memory_order_relaxed);
            placePart(run, next, run->takerScratch[run->partTaker[next]]->coded);
        } else if (!codeForTaker(run, next)) {
            return;
        }
    }
}

// Places part `index`, in place (coded null) or coded apart, and those ready after it.
void placeInTurn(LevelPartsRun* run, uint32_t index, CodedApart* coded) {
    placePart(run, index, coded);
    placeReady(run, index);
}

// As awaitTurn for the placing turn of part `index`; while spinning, the part before is
// coded here if its taker has not begun it.
void awaitPlacing(LevelPartsRun* run, uint32_t index) {
    if (index > 0) sleepUntilTurn(&run->nextPlaced, run->placedWakes, index - 1);
    for (uint32_t spin = 0; spin < turnSpins; spin++) {
        if (run->nextPlaced.load(std::memory_order_acquire) >= index) return;
        if (codeForTaker(run, index - 1)) placeReady(run, index - 1);
        else pauseSpinning();
    }
    sleepUntilTurn(&run->nextPlaced, run->placedWakes, index);
}

// Part `index`, coded apart into the scratch, placed in its turn by this thread or by
// another: its scratch is free once it is placed.
void placeCoded(LevelPartsRun* run, uint32_t index, const PartScratch* scratch, uint32_t slot) {
    if (slot >= maxPartTakers) {
        awaitPlacing(run, index);
        placeInTurn(run, index, scratch->coded);
    } else {
        run->codedReady[index].store(partReady, std::memory_order_release);
        awaitPlacing(run, index);
        if (claimPart(&run->codedReady[index])) placeInTurn(run, index, scratch->coded);
        else awaitTurn(&run->nextPlaced, run->placedWakes, index + 1);
    }
    CodedApart* coded = scratch->coded;
    if (!coded->joinAt) return;
    joinByteRange(coded->joinAt, coded->bits, coded->bitCount, coded->joinShift, 1, coded->joinBytes - 1);
    if (run->joinsPending.fetch_sub(1, std::memory_order_acq_rel) == 1) run->joinsPending.notify_all();
}

// One part taken by this thread (in taker slot `slot`), from its taking to its placing.
void runPart(LevelPartsRun* run, uint32_t index, const PartScratch* scratch, uint32_t slot) {
    const LevelPart* part = &run->parts[index];
    if (slot < maxPartTakers) run->partTaker[index] = (uint8_t)slot;   // read once the part is ready
    bool cancelled = run->cancelled.load(std::memory_order_relaxed) != 0;
    if (run->uniqueValues) {
        if (cancelled || run->chunksShort[part->level]) {
            awaitPlacing(run, index);
            placeInTurn(run, index, nullptr);   // passed over
            return;
        }
        if (!run->testMode && run->nextPlaced.load(std::memory_order_acquire) == index) {
            placeInTurn(run, index, nullptr);
            return;
        }
        guessStart(run, part, scratch->start);
        *scratch->coded = codeApart(run, part, scratch);
        placeCoded(run, index, scratch, slot);
        return;
    }
    // The level's chunk bytes are known once its first start is predicted.
    awaitTurn(&run->nextPredicted, run->predictedWakes, run->firstPart[part->level]);
    bool short_ = run->chunksShort[part->level] != 0;
    if (cancelled || short_) {
        awaitTurn(&run->nextPredicted, run->predictedWakes, index);
        passPrediction(run, index, &run->predicted);
        followReady(run, index);
        awaitPlacing(run, index);
        placeInTurn(run, index, nullptr);
        return;
    }
    uint32_t blocksX = blocksAcross(run, part->level);
    // Walked unless it is coded in place at once by the file's thread alone with the run: the next
    // start then follows before this part is coded, so that the parts after it need not
    // wait for its coding. (Coded in place while others wait, parts would be coded one
    // after the other: each next taker would find its turn come and code in place too.)
    bool inPlace = !run->testMode && run->takers.load(std::memory_order_relaxed) == 1 &&
                   run->fileThreadIn.load(std::memory_order_relaxed) &&
                   run->nextPlaced.load(std::memory_order_acquire) == index;
    // The last part's walk would predict nothing that is used.
    bool walked = !inPlace && index + 1 < run->partCount &&
                  (uint64_t)(part->endRow - part->firstRow) * blocksX <= maxWalkedBlocks;
    if (walked) {
        walkThePart(run, part, scratch->walk);
        lookUpWalk(run, blocksX, scratch->walk);
        if (slot < maxPartTakers) run->walkReady[index].store(partReady, std::memory_order_release);
        awaitTurn(&run->nextPredicted, run->predictedWakes, index);
        if (slot >= maxPartTakers || claimPart(&run->walkReady[index])) {
            followPart(run, index, scratch);
            followReady(run, index);
        } else {
            awaitTurn(&run->nextPredicted, run->predictedWakes, index + 1);   // followed by another
        }
        if (!takeCoding(run, index)) {
            awaitTurn(&run->nextPlaced, run->placedWakes, index + 1);   // coded in place by another
            return;
        }
        if (!run->testMode && run->nextPlaced.load(std::memory_order_acquire) == index) {
            placeInTurn(run, index, nullptr);
            return;
        }
        *scratch->coded = codeApart(run, part, scratch);
        placeCoded(run, index, scratch, slot);
        return;
    }
    awaitTurn(&run->nextPredicted, run->predictedWakes, index);
    copyState(&scratch->start->state, &run->predicted.state, blocksX);
    scratch->start->ordinalPos = run->predicted.ordinalPos;
    if (!run->testMode && run->nextPlaced.load(std::memory_order_acquire) == index) {
        // Every part before is placed: coded in place, it gives the next start exactly.
        placePart(run, index, nullptr);
        LevelPartStart* end = scratch->end;
        copyState(&end->state, &run->placedState, blocksX);
        end->ordinalPos = run->levelOk[part->level] ? run->placedOrdinals.pos : ~(uint64_t)0;
        passPrediction(run, index, end);
        followReady(run, index);
        placeReady(run, index);
        return;
    }
    // Without a walk, coding the part gives the next start.
    *scratch->coded = codeApart(run, part, scratch);
    passPrediction(run, index, scratch->end);
    followReady(run, index);
    placeCoded(run, index, scratch, slot);
}

}  // namespace

int planLevelParts(LevelPartsRun* run, DecodeWorkspace* workspace, const CrnLayout* layout,
                   const BlockValues* values, uint8_t* file, const ByteCursor* ordinals, uint32_t partBlocks) {
    if (layout->format != crnFormatDxt5 || values->selectorNumbers) return 0;
    uint64_t block = 0;
    for (uint32_t level = 0; level < layout->levelCount; level++) {
        LevelGeometry g = levelGeometry(layout, level);
        if (g.blocksX > maxBlocksAcross) return 0;
        run->firstBlock[level] = block;
        block += g.blockCount;
    }
    uint32_t count;
    run->serialFrom = serialTailLevel(layout, partBlocks);
    while ((count = planParts(run, layout, partBlocks)) == 0) {
        partBlocks *= 2;
        if (partBlocks > maxPartBlocks) return 0;
    }
    // A palette holds a value twice exactly where an entry links to a later equal one (and
    // its slot is marked repeated): the links are far less to read than the slots, up to
    // eight of them an entry.
    run->uniqueValues = 1;
    memset(run->repeatedKeys, 0, sizeof run->repeatedKeys);
    for (int kind = 0; kind < paletteKindCount; kind++) {
        const PaletteTable* table = &workspace->paletteTables[kind];
        for (uint32_t entry = 0; entry < table->count; entry++) {
            if (!table->chain[entry]) continue;
            uint64_t value = table->values[entry];
            uint32_t bit = repeatedKeyBit(table->alphaSelectorKeys ? paletteSlotKey(table, value) : value);
            run->repeatedKeys[kind][bit >> 6] |= 1ull << (bit & 63);
            run->uniqueValues = 0;
        }
    }
    run->workspace = workspace;
    run->layout = layout;
    run->values = values;
    run->file = file;
    run->ordinals = *ordinals;
    run->partCount = count;
    run->testMode = 0;
    run->nextPart.store(0, std::memory_order_relaxed);
    run->nextPredicted.store(0, std::memory_order_relaxed);
    run->nextPlaced.store(0, std::memory_order_relaxed);
    run->cancelled.store(0, std::memory_order_relaxed);
    run->takers.store(0, std::memory_order_relaxed);
    run->takerSlots.store(0, std::memory_order_relaxed);
    run->fileThreadIn.store(0, std::memory_order_relaxed);
    run->joinsPending.store(0, std::memory_order_relaxed);
    for (uint32_t index = 0; index < count; index++) {
        run->walkReady[index].store(partNotReady, std::memory_order_relaxed);
        run->codedReady[index].store(partNotReady, std::memory_order_relaxed);
        run->codingTaken[index].store(0, std::memory_order_relaxed);
    }
    for (uint32_t slot = 0; slot < turnWakeSlots; slot++) {
        run->predictedWakes[slot].store(0, std::memory_order_relaxed);
        run->placedWakes[slot].store(0, std::memory_order_relaxed);
    }
    memset(run->chunksShort, 0, sizeof run->chunksShort);
    memset(run->levelEnd, 0, sizeof run->levelEnd);
    memset(run->levelOk, 0, sizeof run->levelOk);
    // Where every level's chunk bytes are, as far as known now: the first level's at once;
    // without ordinals, each level's right after the one before.
    uint64_t at = ordinals->pos;
    bool fits = !ordinals->error;
    for (uint32_t level = 0; level < layout->levelCount; level++) {
        uint64_t bytes = chunkBytesOf(layout, level);
        fits = fits && at <= ordinals->size && ordinals->size - at >= bytes;
        run->chunksShort[level] = !fits;
        run->chunkPos[level] = fits ? at : 0;
        if (!run->uniqueValues) {
            // The others are predicted as the levels before are walked.
            break;
        }
        at += bytes;
    }
    startLevelRowState(&run->predicted.state, levelGeometry(layout, 0).blocksX);
    run->predicted.ordinalPos = run->chunkPos[0] + chunkBytesOf(layout, 0);
    run->placedBits = 0;
    run->codedAgain = 0;
    run->takenOver.store(0, std::memory_order_relaxed);
    run->helping = 0;
    run->next = nullptr;
    return 1;
}

void codeLevelParts(LevelPartsRun* run, uint8_t* scratch, uint64_t scratchSize) {
    PartScratch parts = carveScratch(scratch, scratchSize);
    run->takers.fetch_add(1, std::memory_order_relaxed);
    uint32_t slot = run->takerSlots.fetch_add(1, std::memory_order_relaxed);
    if (slot < maxPartTakers) run->takerScratch[slot] = &parts;   // read only after a part is made ready
    for (;;) {
        uint32_t index = run->nextPart.fetch_add(1, std::memory_order_relaxed);
        if (index >= run->partCount) break;
        runPart(run, index, &parts, slot);
    }
    run->takers.fetch_sub(1, std::memory_order_relaxed);
}

void codeOwnLevelParts(LevelPartsRun* run, uint8_t* scratch, uint64_t scratchSize) {
    run->fileThreadIn.store(1, std::memory_order_relaxed);
    codeLevelParts(run, scratch, scratchSize);
}

void cancelLevelParts(LevelPartsRun* run) { run->cancelled.store(1, std::memory_order_relaxed); }

void awaitLevelParts(LevelPartsRun* run) {
    awaitTurn(&run->nextPlaced, run->placedWakes, run->partCount);
    for (uint32_t pending; (pending = run->joinsPending.load(std::memory_order_acquire)) != 0;)
        run->joinsPending.wait(pending, std::memory_order_acquire);
}

int finishLevelParts(LevelPartsRun* run, ByteCursor* ordinals, ByteCursor* stored, uint32_t* serialFrom) {
    const CrnLayout* layout = run->layout;
    for (uint32_t level = 0; level < layout->levelCount; level++) {
        if (level >= run->serialFrom) {
            // As the serial coder finds them: stream 7 after the levels before, and the
            // regions from here on zero for it.
            for (uint32_t later = level; later < layout->levelCount; later++) {
                RegionBits region = regionOf(run, later);
                memset(region.bytes, 0, region.size);
            }
            *ordinals = level == 0 ? run->ordinals : run->levelEnd[level - 1];
            *serialFrom = level;
            return 1;
        }
        *ordinals = run->levelEnd[level];
        if (!run->levelOk[level]) return 0;
        RegionBits region = regionOf(run, level);
        BitBuffer bits = {region.bytes, region.bytes, region.size, run->levelEndBits[level], 0};
        if (!copyRawBits(&bits, stored)) return 0;
    }
    *serialFrom = layout->levelCount;
    return 1;
}
