// Rebuilds one CRN file in place: zero-filled skeleton, stored header and tables (once the
// block values are established), then each palette region and each level region as a
// bitstream ORed into its slice. The file is accepted only when every stream is consumed
// exactly and the data CRC matches.
#include "rebuild/block_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bits/bit_buffer.h"
#include "bits/huffman.h"
#include "crn/crc16.h"
#include "crn/static_tables.h"
#include "platform/memory.h"
#include "rebuild/block_map.h"
#include "rebuild/block_model.h"
#include "rebuild/level_coding.h"
#include "rebuild/level_parts.h"
#include "rebuild/numbered_level_coding.h"
#include "rebuild/palette_coding.h"
#include "rebuild/palette_sharing.h"

enum : uint32_t { maxChunkSymbols = 256, dataCrcOffset = 10 };

static int readCrnTables(DecodeWorkspace* workspace, const CrnLayout* layout, const uint8_t* tables) {
    BitBuffer bits = {tables, nullptr, layout->tablesSize, 0, 0};
    int count = layout->format == crnFormatDxt5 ? 5 : 3;
    HuffmanTable* huffman = workspace->huffmanTables;
    for (int i = 0; i < count; i++)
        if (!readHuffmanCode(&bits, &huffman[i], &huffman[tableScratch])) return 0;
    // Bits after the last table are not examined: they come back verbatim with the tables.
    return !bits.error && huffman[tableChunk].symbolCount <= maxChunkSymbols;
}

// DXT5 stores the block values whole. DXT1 is coded by distinct numbers: the walk of the
// block map only counts the endpoint literals, which palette 0 is collected from, and the
// collections record their numbers in `scratch->endpoints`, which the caller owns: the
// selectors' numbers first, one per block, then the literals', at most one per block.
static int establishBlockValues(const CrnLayout* layout, StreamSet* streams, BlockValues* values,
                                DecodeScratch* scratch, DecodeFailure* failure) {
    uint64_t blocks = layout->totalBlocks;
    ByteCursor* s = streams->streams;
    *values = BlockValues{};
    if (layout->format == crnFormatDxt5) {
        values->alphaBlocks = takeBytes(&s[streamChunkBytesOrAlpha], 8 * blocks);
        if (!values->alphaBlocks) return 0;
        values->colorEndpoints = takeBytes(&s[streamEndpoints], 4 * blocks);
        if (!values->colorEndpoints) return 0;
    } else {
        if (s[streamChunkBytesOrAlpha].error) return 0;
        values->alphaBlocks = zeroArea;
        uint64_t bytes = 4 * blocks > 256 ? 4 * blocks : 256;
        if (bytes != (size_t)bytes) {
            noteBlockFailure(failure, decodeCauseOutOfMemory, decodeNoStream);
            return 0;
        }
        if (scratch->endpointsCapacity < bytes) {
            free(scratch->endpoints);
            scratch->endpointsCapacity = 0;
            scratch->endpoints = (uint8_t*)malloc((size_t)bytes);
            if (!scratch->endpoints) {
                noteBlockFailure(failure, decodeCauseOutOfMemory, decodeNoStream);
                return 0;
            }
            scratch->endpointsCapacity = bytes;
            // The collections fill it whole at once.
            adviseLargePages(scratch->endpoints, bytes);
        }
        // The walk reads the chunk bytes through a copy; level coding reads them again.
        ByteCursor chunkBytes = s[streamChunkBytesOrAlpha];
        uint64_t literals = 0;
        int walked = countEndpointLiterals(layout, &chunkBytes, &literals);
        // The literals are taken as the block map reads them: what a short stream holds is
        // read, and its error is set.
        ByteCursor* literalStream = &s[streamEndpoints];
        uint64_t available = (literalStream->size - literalStream->pos) / 4;
        if (literals > available) {
            literalStream->pos += 4 * available;
            literalStream->error = 1;
            return 0;
        }
        if (!walked) return 0;
        values->endpointLiterals = takeBytes(literalStream, 4 * literals);
        values->literalCount = literals;
        values->selectorNumbers = (uint16_t*)scratch->endpoints;
        values->literalNumbers = values->selectorNumbers + blocks;
    }
    values->colorSelectors = takeBytes(&s[streamColorSelectors], 4 * blocks);
    return values->colorSelectors != nullptr;
}

// Stream 8 is shared, so the palettes are encoded strictly in kind order.
static int codePalettes(DecodeWorkspace* workspace, const CrnLayout* layout, ByteCursor* s,
                        const BlockValues* values, uint8_t* file) {
    for (int kind = 0; kind < crnPaletteCount(layout); kind++) {
        const PaletteRegion* region = &layout->palettes[kind];
        if (!restorePalette(workspace, kind, region, layout->totalBlocks, values, &s[streamFirstPalette + kind]))
            return 0;
        if (!encodePalette(workspace, kind, region, file, &s[streamStored])) return 0;
    }
    return 1;
}

// The file zero-filled, with its stored header and tables in place: what the palettes and
// levels are ORed into.
struct FileSkeleton {
    uint8_t* file;
    const uint8_t* header;
    const uint8_t* tables;
};

static void writeSkeleton(const CrnLayout* layout, const FileSkeleton* skeleton) {
    memset(skeleton->file, 0, layout->fileSize);
    memcpy(skeleton->file, skeleton->header, layout->headerSize);
    memcpy(skeleton->file + layout->tablesOffset, skeleton->tables, layout->tablesSize);
}

// Once the palettes are restored, the parts of a large file's levels can be coded beside
// their encoding, on other threads too.
struct LevelSharing {
    const PaletteSharing* sharing;   // null: the levels are coded by this thread alone
    LevelPartsRun* run;
    bool offered;
};

// The run lives in the room of the restores' remaining entries, which nothing uses once the
// palettes are restored: held on the stack, its pages would be more memory than a small
// limit has to spare.
static_assert(sizeof(LevelPartsRun) <= sizeof(DecodeWorkspace::remaining), "the run fits the remaining entries");

static void offerLevelParts(LevelSharing* levels, DecodeWorkspace* workspace, const CrnLayout* layout,
                            ByteCursor* s, const BlockValues* values, uint8_t* file) {
    if (!levels->sharing || !levels->sharing->offerLevelParts) return;
    levels->run = new (workspace->remaining) LevelPartsRun;
    if (!planLevelParts(levels->run, workspace, layout, values, file, &s[streamOrdinals],
                        levels->sharing->levelPartBlocks))
        return;
    levels->sharing->offerLevelParts(levels->sharing->context, levels->run);
    levels->offered = true;
}

// This thread codes parts too (in its order scratch, free once the palettes are restored),
// then completes the levels once the others are done with them. A file that failed before
// its levels has its parts passed over. *serialFrom: the first level left to code.
static_assert(sizeof(PaletteOrderScratch) >= levelPartScratchMinimum, "the order scratch holds a level part");

// The run is settled later, by the caller: threads whose parts others placed may still be
// waking to leave it, and the levels coded serially and the checks need not wait for them.
static int finishSharedLevels(LevelSharing* levels, ByteCursor* s, bool failed, uint32_t* serialFrom) {
    LevelPartsRun* run = levels->run;
    if (failed) cancelLevelParts(run);
    DecodeWorkspace* workspace = run->workspace;
    codeOwnLevelParts(run, reinterpret_cast<uint8_t*>(&workspace->orderScratch), sizeof workspace->orderScratch);
    awaitLevelParts(run);
    return !failed && finishLevelParts(run, &s[streamOrdinals], &s[streamStored], serialFrom);
}

// The same with the restores offered to other threads. Each restore touches only its own
// stream and table, so they may run in any order at once; the encoding then walks the
// kinds in order and stops where one thread would, with the same streams as it leaves.
// The skeleton is written once the restores are offered: filling fresh pages of a large
// file takes a millisecond that the other threads need not wait for.
// The level parts are offered once the restores are done, to be coded beside the encoding.
static int codePalettesShared(DecodeWorkspace* workspace, const CrnLayout* layout, ByteCursor* s,
                              const BlockValues* values, const FileSkeleton* skeleton,
                              const PaletteSharing* sharing, LevelSharing* levels) {
    uint8_t* file = skeleton->file;
    uint32_t count = (uint32_t)crnPaletteCount(layout);
    PaletteRestoreOffer offer = {};
    for (uint32_t kind = 0; kind < count; kind++)
        offer.tasks[kind] = PaletteRestoreTask{(int)kind, &layout->palettes[kind], layout->totalBlocks, values,
                                               s[streamFirstPalette + kind], &workspace->paletteTables[kind], 0};
    offer.back = count;
    sharing->offer(sharing->context, &offer);
    writeSkeleton(layout, skeleton);
    for (int k; (k = sharing->takeFront(sharing->context, &offer)) >= 0;)
        runPaletteRestore(&offer.tasks[k], workspace->remaining, &workspace->orderScratch);
    sharing->settle(sharing->context, &offer);
    // Parts read every palette: only whole ones.
    bool restored = true;
    for (uint32_t kind = 0; kind < count; kind++) restored = restored && offer.tasks[kind].ok;
    if (restored) offerLevelParts(levels, workspace, layout, s, values, file);

    for (uint32_t kind = 0; kind < count; kind++) {
        s[streamFirstPalette + kind] = offer.tasks[kind].stream;
        if (!offer.tasks[kind].ok) return 0;
        if (!encodePalette(workspace, (int)kind, &layout->palettes[kind], file, &s[streamStored])) return 0;
    }
    return 1;
}

// The levels from serialFrom on coded one after the other, the streams' ends and the data
// CRC checked.
static int completeFile(DecodeWorkspace* workspace, const CrnLayout* layout, StreamSet* streams, uint8_t* file,
                        GrowBuffer* output, const BlockValues* values, uint32_t serialFrom, DecodeFailure* failure) {
    ByteCursor* s = streams->streams;
    ByteCursor* stored = &s[streamStored];
    uint64_t firstBlock = 0, nextLiteral = 0;
    for (uint32_t level = 0; level < serialFrom; level++) firstBlock += levelGeometry(layout, level).blockCount;
    for (uint32_t level = serialFrom; level < layout->levelCount; level++) {
        const LevelRegion* region = &layout->levels[level];
        uint8_t* bytes = file + region->offset;
        BitBuffer bits = {bytes, bytes, region->size, 0, 0};
        int coded = values->selectorNumbers
                        ? codeNumberedLevel(workspace, layout, level, &bits, firstBlock, values, &nextLiteral,
                                            &s[streamOrdinals], streams)
                        : codeLevelData(workspace, layout, level, &bits, firstBlock, values, &s[streamOrdinals],
                                        streams);
        if (!coded) return 0;
        if (!copyRawBits(&bits, stored)) return 0;
        firstBlock += levelGeometry(layout, level).blockCount;
    }

    for (int i = 0; i < streamsPerBlock; i++) {
        if (!fullyConsumed(&s[i])) {
            noteBlockFailure(failure, decodeCauseCrnStreams, (uint8_t)i);
            return 0;
        }
    }
    uint32_t dataCrc = (uint32_t)file[dataCrcOffset] << 8 | file[dataCrcOffset + 1];
    if (crc16(file + layout->headerSize, layout->fileSize - layout->headerSize) != dataCrc) {
        noteBlockFailure(failure, decodeCauseCrnDataCrc, decodeNoStream);
        return 0;
    }

    output->size = layout->fileSize;
    return 1;
}

static int rebuildFile(DecodeWorkspace* workspace, const CrnLayout* layout, StreamSet* streams,
                       GrowBuffer* output, DecodeScratch* scratch, const PaletteSharing* sharing,
                       DecodeFailure* failure) {
    uint8_t* file = reserveTail(output, layout->fileSize);
    if (!file) {
        noteBlockFailure(failure, decodeCauseOutOfMemory, decodeNoStream);
        return 0;
    }

    ByteCursor* s = streams->streams;
    ByteCursor* stored = &s[streamStored];
    const uint8_t* header = takeBytes(stored, layout->headerSize);
    if (!header) return 0;
    const uint8_t* tables = takeBytes(stored, layout->tablesSize);
    if (!tables) return 0;
    if (!readCrnTables(workspace, layout, tables)) {
        noteBlockFailure(failure, decodeCauseCrnStreams, streamStored);
        return 0;
    }


    BlockValues values;
    if (!establishBlockValues(layout, streams, &values, scratch, failure)) return 0;
    for (int kind = 0; kind < numberedPaletteCount; kind++)
        workspace->paletteTables[kind].distinctEntries = workspace->distinctEntries[kind];

    const FileSkeleton skeleton = {file, header, tables};
    bool large = sharing && layout->totalBlocks >= sharing->levelSplitBlocks;
    LevelSharing levels = {large ? sharing : nullptr, nullptr, false};
    int paletteOk;
    if (sharing && sharedPaletteRestores(layout)) {
        paletteOk = codePalettesShared(workspace, layout, s, &values, &skeleton, sharing, &levels);
    } else {
        writeSkeleton(layout, &skeleton);
        paletteOk = codePalettes(workspace, layout, s, &values, file);
        if (paletteOk) offerLevelParts(&levels, workspace, layout, s, &values, file);
    }
    if (!levels.offered) return paletteOk && completeFile(workspace, layout, streams, file, output, &values, 0, failure);
    uint32_t serialFrom = 0;
    int ok = finishSharedLevels(&levels, s, !paletteOk, &serialFrom) &&
             completeFile(workspace, layout, streams, file, output, &values, serialFrom, failure);
    // The run's memory (the restores' remaining entries) is the workspace's again after this.
    levels.sharing->settleLevelParts(levels.sharing->context, levels.run);
    return ok;
}

// A failure that names no cause of its own is a malformed stream: the first whose sticky
// error is set, when one is.
static void noteStreamFailure(const StreamSet* streams, DecodeFailure* failure) {
    for (int i = 0; i < streamsPerBlock; i++) {
        if (streams->streams[i].error) {
            noteBlockFailure(failure, decodeCauseCrnStreams, (uint8_t)i);
            return;
        }
    }
    noteBlockFailure(failure, decodeCauseCrnStreams, decodeNoStream);
}

// Brings a workspace that rebuilt a file (or failed to) back to the state of a zero-filled
// one wherever the next file reads before it writes: the palette indexes (no slots, no
// entries) and the order scratch. The Huffman tables are built whole before
// any use and the entry arrays are written before they are read, so they stay as they
// are: clearing all of the 1.6 MiB cost more than rebuilding a small file.
static void clearWorkspace(DecodeWorkspace* workspace) {
    for (PaletteTable& table : workspace->paletteTables) {
        // Every slot in use lies at or below slotMask; those past it are zero.
        memset(table.slots, 0, ((size_t)table.slotMask + 1) * sizeof table.slots[0]);
        table.slotMask = 0;
        table.alphaSelectorKeys = 0;
        table.count = 0;
    }
    memset(&workspace->orderScratch, 0, sizeof workspace->orderScratch);
}

int decodeBlockWith(DecodeScratch* scratch, const CrnLayout* layout, StreamSet* streams,
                    GrowBuffer* output, DecodeFailure* failure) {
    return decodeBlockSharing(scratch, layout, streams, output, nullptr, failure);
}

int decodeBlockSharing(DecodeScratch* scratch, const CrnLayout* layout, StreamSet* streams,
                       GrowBuffer* output, const PaletteSharing* sharing, DecodeFailure* failure) {
    if (scratch->workspace) {
        clearWorkspace(scratch->workspace);
    } else {
        scratch->workspace = (DecodeWorkspace*)calloc(1, sizeof(DecodeWorkspace));
        if (!scratch->workspace) {
            noteBlockFailure(failure, decodeCauseOutOfMemory, decodeNoStream);
            return 0;
        }
    }
    if (rebuildFile(scratch->workspace, layout, streams, output, scratch, sharing, failure)) return 1;
    noteStreamFailure(streams, failure);
    return 0;
}

void releaseEndpointArray(DecodeScratch* scratch) {
    free(scratch->endpoints);
    scratch->endpoints = nullptr;
    scratch->endpointsCapacity = 0;
}

void releaseDecodeScratch(DecodeScratch* scratch) {
    free(scratch->endpoints);
    free(scratch->workspace);
    *scratch = DecodeScratch{};
}

int decodeBlock(const CrnLayout* layout, StreamSet* streams, GrowBuffer* output,
                DecodeFailure* failure) {
    DecodeScratch scratch = {};
    int ok = decodeBlockWith(&scratch, layout, streams, output, failure);
    releaseDecodeScratch(&scratch);
    return ok;
}

int decodeBlock(const CrnLayout* layout, StreamSet* streams, GrowBuffer* output) {
    DecodeFailure unused = noDecodeFailure();
    return decodeBlock(layout, streams, output, &unused);
}
