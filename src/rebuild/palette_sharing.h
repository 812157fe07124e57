// Restoring the palettes of one large file on several threads. The thread rebuilding the
// file offers each palette's restore as a task; idle threads take some and run them with
// scratch of their own, writing into the file's palette tables; the rebuilding thread runs
// the rest, waits for the others, then encodes the palettes in kind order as it would alone.
#pragma once
#include <cstdint>

#include "bits/byte_cursor.h"
#include "crn/crn_layout.h"
#include "crn/static_tables.h"
#include "rebuild/block_model.h"

struct PaletteRestoreTask {
    int kind;
    const PaletteRegion* region;
    uint64_t totalBlocks;
    const BlockValues* values;
    // A copy of the palette's stream; the file's own cursor takes its state only once the
    // palettes before it have been encoded, so that a failure leaves the cursors as one
    // thread would.
    ByteCursor stream;
    PaletteTable* table;  // in the rebuilding thread's workspace
    int ok;
};

// The tasks of one file. Tasks [front, back) are not taken yet: the rebuilding thread
// takes from the front, others from the back and never the last one left, so others take
// the kinds it would reach last and it always has one of its own to run. helping counts
// tasks others have taken and not finished. The sharer guards front, back, helping and next.
struct PaletteRestoreOffer {
    PaletteRestoreTask tasks[paletteKindCount];
    uint32_t front, back, helping;
    PaletteRestoreOffer* next;
};

struct LevelPartsRun;

// Whoever lends threads to a rebuild: for its palette restores, and for the parts of its
// levels (see rebuild/level_parts.h).
struct PaletteSharing {
    void* context;
    // Lets other threads take tasks of the offer from now on.
    void (*offer)(void* context, PaletteRestoreOffer* offer);
    // The front task, now taken by the rebuilding thread, or -1 when none is left.
    int (*takeFront)(void* context, PaletteRestoreOffer* offer);
    // Waits until every task others took is finished, and withdraws the offer.
    void (*settle)(void* context, PaletteRestoreOffer* offer);
    // Lets other threads code parts of the run with codeLevelParts from now on; null when
    // levels are not shared.
    void (*offerLevelParts)(void* context, LevelPartsRun* run);
    // Waits until every other thread that codes parts of the run has left it, and withdraws it.
    void (*settleLevelParts)(void* context, LevelPartsRun* run);
    // Files of at least this many blocks have their levels offered, in parts of about
    // levelPartBlocks blocks.
    uint64_t levelSplitBlocks;
    uint32_t levelPartBlocks;
};

// Files with fewer large palettes than this are restored by their own thread alone:
// handing out a small palette costs more than it saves.
enum : uint32_t { sharedPaletteEntries = 1024, sharedPaletteMinimum = 2 };

// How many palette restores a rebuild of this file offers: every palette when enough of
// them are large, else 0.
uint32_t sharedPaletteRestores(const CrnLayout* layout);

// Runs a task with the caller's scratch; sets task->ok.
void runPaletteRestore(PaletteRestoreTask* task, uint64_t* remaining, PaletteOrderScratch* orderScratch);
