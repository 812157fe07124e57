// Coding the levels of one large DXT5 file in parts, rows of a level each, on several
// threads. Whoever takes a part predicts the state its rows start from, codes it into
// scratch of its own, and the parts are then placed in order, each at the end of the one
// before it; a part whose prediction turns out wrong is coded again in place from the true
// state. A thread whose turn it is follows or places the parts ready after its own as well.
// The bits and the streams' use are those of the level coder alone, for every input.
#pragma once
#include <atomic>
#include <cstdint>

#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"
#include "rebuild/block_model.h"
#include "rebuild/level_coding.h"

// Parts of about levelPartBlocks blocks: enough to amortise handing one out, few enough
// for every thread to find one. A file with more parts than maxLevelParts has larger ones,
// up to maxPartBlocks, what a thread's scratch holds the bits of; one that would need
// larger ones is coded as one. Files of fewer blocks than splitFileBlocks are coded by
// their own thread alone.
enum : uint32_t {
    maxLevelParts = 1024,   // a 4096x4096 cube map with every level: about 1030 parts of 8192
    levelPartBlocks = 8192,
    maxPartBlocks = 16384,
    splitFileBlocks = 65536
};

enum : uint32_t { repeatedKeyBits = 65536 };
inline uint32_t repeatedKeyBit(uint64_t key) { return (uint32_t)((key * 0xD6E8FEB86659FD93ull) >> 48); }

enum : uint32_t { turnWakeSlots = 64 };

// Threads taking parts of one run whose parts others may follow and place: each further
// one follows and places its own alone.
enum : uint32_t { maxPartTakers = 64 };

// Where a part is between its taker and the thread whose turn it is: not ready (its taker
// follows or places it itself), ready for whoever has the turn, or claimed by one.
enum : uint8_t { partNotReady = 0, partReady = 1, partClaimed = 2 };

struct LevelPartScratch;

struct LevelPart {
    uint32_t level;
    uint32_t firstRow, endRow;   // coding rows, firstRow even
};

// The start of a part: the state its rows start from and where its duplicate ordinals begin.
struct LevelPartStart {
    LevelRowState state;
    uint64_t ordinalPos;
};

struct LevelPartsRun {
    // Set up before the run is shared, only read after.
    DecodeWorkspace* workspace;   // the rebuilding thread's: palettes and Huffman tables
    const CrnLayout* layout;
    const BlockValues* values;
    uint8_t* file;
    ByteCursor ordinals;          // stream 7 as the levels begin
    uint64_t firstBlock[maxCrnLevels];
    uint32_t firstPart[maxCrnLevels];
    LevelPart parts[maxLevelParts];
    uint32_t partCount;
    // No palette holds a value twice: no ordinal is read, and a part's start is guessed from
    // the values of the row above it. Otherwise the parts before one are walked first.
    int uniqueValues;
    // Otherwise, by palette kind, a bit for the hash of each slot key held twice: most
    // lookups of a walk find theirs clear and need not probe.
    uint64_t repeatedKeys[paletteKindCount][repeatedKeyBits / 64];
    // For tests: 1, no part is coded in place at once; 2, the same, and every part apart
    // is coded from a start made wrong, so that placing must code it again.
    int testMode;
    std::atomic<uint32_t> nextPart;       // the next part to take
    std::atomic<uint32_t> nextPredicted;  // the part whose start is predicted next
    std::atomic<uint32_t> nextPlaced;     // the part whose turn it is to be placed
    // Where the taker of part i sleeps until its turn: slot i % turnWakeSlots takes the
    // value i when the turn comes. Each taker sleeps on a word of its own, so that passing
    // a turn wakes the one thread it is for rather than every thread waiting.
    std::atomic<uint32_t> predictedWakes[turnWakeSlots];
    std::atomic<uint32_t> placedWakes[turnWakeSlots];
    std::atomic<uint32_t> cancelled;      // the file fails anyway: parts are passed over
    std::atomic<uint32_t> takers;         // threads taking parts now
    std::atomic<uint32_t> fileThreadIn;   // the file's own thread takes parts too
    // A thread whose turn it is follows or places the parts after it that are ready too,
    // from their takers' scratch, rather than waking each taker in turn: every wake-up
    // would hold up the parts after it, and a taker may not be running when its turn comes.
    std::atomic<uint32_t> takerSlots;     // takers so far, each with a slot
    const LevelPartScratch* takerScratch[maxPartTakers];
    uint8_t partTaker[maxLevelParts];     // the slot of each ready part's taker
    std::atomic<uint8_t> walkReady[maxLevelParts];    // walked, waiting to be followed
    std::atomic<uint8_t> codedReady[maxLevelParts];   // coded apart, waiting to be placed
    std::atomic<uint8_t> codingTaken[maxLevelParts];  // a walked part's coding begun, by whom
    std::atomic<uint32_t> joinsPending;   // parts placed whose takers have still to join their bytes
    // Only the thread whose part's start is predicted touches these (chunkPos of a level
    // once its first part is predicted, by all).
    LevelPartStart predicted;
    uint64_t chunkPos[maxCrnLevels];      // of each level's chunk bytes in stream 7, as predicted
    uint8_t chunksShort[maxCrnLevels];    // the stream ends inside them
    // Only the thread whose part it is to place touches these.
    LevelRowState placedState;            // what the parts placed so far in the level leave
    uint64_t placedBits;                  // where in its level region the next part goes
    ByteCursor placedOrdinals;            // stream 7 after the parts placed
    uint64_t levelEndBits[maxCrnLevels];
    ByteCursor levelEnd[maxCrnLevels];    // stream 7 after each level
    uint8_t levelOk[maxCrnLevels];
    uint32_t serialFrom;                  // levels from this one on are coded serially
    uint32_t codedAgain;                  // parts coded again in place: their prediction was wrong
    std::atomic<uint32_t> takenOver;      // parts followed or placed by a thread other than their taker
    // The sharer's, guarded by it.
    uint32_t helping;
    LevelPartsRun* next;
};

// What one thread's scratch must hold at least.
enum : uint64_t { levelPartScratchMinimum = 192 * 1024 };

// Sets up the run for coding the file's levels in parts of about partBlocks blocks, from
// stream 7 as it is when the levels begin; 0 when they are coded as one (not DXT5, or a
// level wider than the coder takes). Nothing is read from the stream yet.
int planLevelParts(LevelPartsRun* run, DecodeWorkspace* workspace, const CrnLayout* layout,
                   const BlockValues* values, uint8_t* file, const ByteCursor* ordinals, uint32_t partBlocks);

// Takes parts of the run until none is left, codes each and places it in its turn, with
// scratchSize bytes of scratch of the caller's own (at least levelPartScratchMinimum), free
// until this returns.
void codeLevelParts(LevelPartsRun* run, uint8_t* scratch, uint64_t scratchSize);

// The same by the thread rebuilding the file: alone with the run, it codes parts in place
// at once, since no other thread may come (a helper alone walks them: the file's thread
// comes too).
void codeOwnLevelParts(LevelPartsRun* run, uint8_t* scratch, uint64_t scratchSize);

// Every part taken from now on is passed over: for a file that fails before its levels.
void cancelLevelParts(LevelPartsRun* run);

// Once every part has been taken: waits until all are placed and their bits joined.
void awaitLevelParts(LevelPartsRun* run);

// Once all are placed: completes the levels in order as the serial coder does, each with
// its tail from stored, and leaves stream 7 as it would. 0 where coding the levels one
// after the other fails; 1 with *serialFrom the first level still to be coded serially
// (levelCount when none is), its region still zero and stream 7 where it begins.
int finishLevelParts(LevelPartsRun* run, ByteCursor* ordinals, ByteCursor* stored, uint32_t* serialFrom);
