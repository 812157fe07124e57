// The modeller: block values, palette streams, reuse-code walk and stored bits of one
// CRN file, written exactly in the form the block decoder consumes.
#include "pack/crn_model.h"

#include <cstdlib>
#include <cstring>

#include "bits/byte_writer.h"
#include "container/crn_admission.h"
#include "crn/crn_header.h"
#include "crn/crn_walk.h"
#include "crn/static_tables.h"
#include "rebuild/block_decoder.h"
#include "rebuild/block_model.h"
#include "rebuild/level_coding.h"
#include "rebuild/palette_coding.h"

namespace {

// Entries of one palette grouped by value: which entries are equal, and each entry's
// rank among its equals in palette order (the duplicate ordinal).
struct PaletteGroups {
    // Indexes the per-group arrays below. Groups are numbered by ascending value.
    uint32_t* groupOf;     // per entry
    uint32_t* ordinal;     // per entry
    uint32_t* groupSize;   // per group
    uint32_t* groupFirst;  // per group: lowest entry holding the value
    // Zero until buildWithScratch marks the groups that blocks refer to; appendPaletteStream
    // depends on those marks.
    uint8_t* used;         // per group: some block refers to it
    uint32_t groupCount;
};

// Keeps an entry's place beside its value, so the place survives sorting.
struct SortedEntry {
    uint64_t value;
    uint32_t index;
};

int compareSortedEntries(const void* a, const void* b) {
    const SortedEntry* x = (const SortedEntry*)a;
    const SortedEntry* y = (const SortedEntry*)b;
    if (x->value != y->value) return x->value < y->value ? -1 : 1;
    // qsort does not promise to keep equal elements in order. Breaking ties by index makes the
    // order complete, and with it the ordinals follow palette order.
    return x->index < y->index ? -1 : (x->index > y->index);
}

void freePaletteGroups(PaletteGroups* groups) {
    free(groups->groupOf);
    free(groups->ordinal);
    free(groups->groupSize);
    free(groups->groupFirst);
    free(groups->used);
    // Clearing the pointers makes a second call on the same groups harmless.
    memset(groups, 0, sizeof *groups);
}

// Sorts the entries by value and cuts the sorted list where the value changes. Entries 7, 3, 7
// sort to 3, 7, 7 and give groupOf 1, 0, 1, ordinal 0, 0, 1, groupSize 1, 2 and groupFirst 1, 0.
// On failure everything is freed and 0 returned.
int buildPaletteGroups(const CrnPaletteContent* palette, PaletteGroups* groups) {
    uint32_t n = palette->count;
    memset(groups, 0, sizeof *groups);
    // At least one element is requested, since malloc(0) may return null and would look like a
    // lack of memory.
    SortedEntry* sorted = (SortedEntry*)malloc(sizeof(SortedEntry) * (n ? n : 1));
    groups->groupOf = (uint32_t*)malloc(sizeof(uint32_t) * (n ? n : 1));
    groups->ordinal = (uint32_t*)malloc(sizeof(uint32_t) * (n ? n : 1));
    groups->groupSize = (uint32_t*)calloc(n ? n : 1, sizeof(uint32_t));
    groups->groupFirst = (uint32_t*)calloc(n ? n : 1, sizeof(uint32_t));
    groups->used = (uint8_t*)calloc(n ? n : 1, 1);
    if (!sorted || !groups->groupOf || !groups->ordinal || !groups->groupSize ||
        !groups->groupFirst || !groups->used) {
        free(sorted);
        freePaletteGroups(groups);
        return 0;
    }
    for (uint32_t i = 0; i < n; i++) sorted[i] = {palette->entries[i], i};
    qsort(sorted, n, sizeof *sorted, compareSortedEntries);
    uint32_t group = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0 && sorted[i].value != sorted[i - 1].value) group++;
        uint32_t entry = sorted[i].index;
        // A size of 0 means the group has no member yet. Because ties are sorted by index, the
        // first to arrive is the lowest entry.
        if (groups->groupSize[group] == 0) groups->groupFirst[group] = entry;
        groups->groupOf[entry] = group;
        groups->ordinal[entry] = groups->groupSize[group]++;
    }
    groups->groupCount = n ? group + 1 : 0;
    free(sorted);
    return 1;
}

// Stream 3 + kind: missing entries, then one rank per entry in file order, counted by
// the decoder's own order passes in the workspace's order scratch.
int appendPaletteStream(const CrnPaletteContent* palette, int kind, const PaletteGroups* groups,
                        DecodeWorkspace* workspace, uint32_t* ranks, GrowBuffer* out) {
    uint32_t n = palette->count;
    uint32_t missing = 0;
    // A value used by some block already appears in the block streams, so one copy of it need not
    // be stored. A value held by three entries costs two copies if used and three if not. In the
    // palette 7, 3, 7 with only 7 used, missing is 2.
    for (uint32_t g = 0; g < groups->groupCount; g++)
        missing += groups->groupSize[g] - (groups->used[g] ? 1 : 0);
    appendVarint(out, missing);
    for (uint32_t g = 0; g < groups->groupCount; g++) {
        uint32_t copies = groups->groupSize[g] - (groups->used[g] ? 1 : 0);
        uint64_t value = palette->entries[groups->groupFirst[g]];
        // Copies come out in ascending order of value because the groups are numbered that way;
        // for the same palette they are 3, then 7.
        for (uint32_t i = 0; i < copies; i++)
            appendUIntLE(out, value, (unsigned)paletteEntryBytes[kind]);
    }
    // The ranks are worked out from the whole palette, repeated values included. A failure here
    // returns 0, which the caller reports as out of memory.
    if (!rankPaletteOrder(kind, palette->entries, n, &workspace->orderScratch, workspace->remaining, ranks,
                          orderKernelsBest))
        return 0;
    for (uint32_t k = 0; k < n; k++) appendVarint(out, ranks[k]);
    return !out->failed;
}

// One region's bits from `codedBits` on, in the stored form of a tail: a varint bit count,
// then the bytes from the one holding that bit, the bits before it zeroed.
int appendTail(GrowBuffer* out, const uint8_t* region, uint64_t regionSize, uint64_t codedBits) {
    // The coded bits cannot end beyond the region. For a region of 10 bytes and codedBits 13, 67
    // bits are left: byte 1 is stored with its top five bits cleared, then bytes 2 to 9 follow
    // unchanged.
    if (codedBits > regionSize * 8) return 0;
    uint64_t bits = regionSize * 8 - codedBits;
    if (bits > 0xFFFFFFFFu) return 0;
    appendVarint(out, (uint32_t)bits);
    // Must return here: with no bits left, first would index the byte just past the region.
    if (bits == 0) return !out->failed;
    uint64_t first = codedBits / 8;
    uint8_t lead = (uint8_t)(region[first] & (0xFF >> (codedBits % 8)));
    appendBytes(out, &lead, 1);
    appendBytes(out, region + first + 1, regionSize - first - 1);
    return !out->failed;
}

// A palette's table bits: a varint R, then the region's first ceil(R/8) bytes with the
// bits after the R-th zeroed.
int appendTableBits(GrowBuffer* out, const uint8_t* region, uint64_t regionSize, uint64_t bits) {
    // Zero bits are refused, because bytes - 1 below would wrap around.
    if (bits == 0 || bits > regionSize * 8 || bits > 0xFFFFFFFFu) return 0;
    appendVarint(out, (uint32_t)bits);
    uint64_t bytes = (bits + 7) / 8;
    appendBytes(out, region, bytes - 1);
    uint8_t last = region[bytes - 1];
    // Bits are counted from the top of a byte. With R = 13 two bytes are stored and the second is
    // masked with 0xF8; when R is a multiple of 8 the last byte is kept whole.
    if (bits % 8) last = (uint8_t)(last & (0xFF << (8 - bits % 8)));
    appendBytes(out, &last, 1);
    return !out->failed;
}

// Everything the modeller looks up per block while it builds the streams.
struct ModelState {
    const CrnContent* content;
    // Ordered by the palette kind numbers; the two alpha arrays are null for DXT1.
    const uint16_t* indexes[4];   // per kind, per block
    PaletteGroups groups[4];
    int kinds;
};

// Does no range check: buildWithScratch has compared every index with its palette's count before
// this is called.
inline uint64_t entryOf(const ModelState* state, int kind, uint64_t block) {
    return state->content->palettes[kind].entries[state->indexes[kind][block]];
}

// The duplicate ordinal of a lookup, if the looked-up value is not unique in its palette.
inline void appendOrdinal(const ModelState* state, int kind, uint64_t block, GrowBuffer* out) {
    const PaletteGroups* groups = &state->groups[kind];
    uint32_t entry = state->indexes[kind][block];
    // A unique value needs no ordinal, so nothing is written for it. In the palette 7, 3, 7 a
    // lookup of entry 2 appends 1 and a lookup of entry 1 appends nothing.
    if (groups->groupSize[groups->groupOf[entry]] > 1) appendVarint(out, groups->ordinal[entry]);
}

// Walks one level in coding order as the block map and level coding do: DXT1 endpoint
// literals into stream 1, duplicate ordinals (after the DXT5 chunk bytes) into stream 7.
CrnModelResult walkLevel(const ModelState* state, uint32_t level, CrnModel* model) {
    const CrnContent* content = state->content;
    const CrnLayout* layout = &content->layout;
    bool dxt5 = layout->format == crnFormatDxt5;
    LevelGeometry g = levelGeometry(layout, level);
    uint64_t first = content->levels[level].firstBlock;
    // One symbol covers a chunk of four blocks, hence the division by 4.
    const uint8_t* symbols = content->chunkSymbols + first / 4;
    GrowBuffer* literals = &model->streams[streamEndpoints];
    GrowBuffer* ordinals = &model->streams[streamOrdinals];
    uint64_t faceBlocks = (uint64_t)g.blocksX * g.blocksY;

    // The chunk bytes of the whole level go in before its first ordinal. Each is the symbol XORed
    // with a prediction from the alpha and endpoint streams, so a correct prediction gives 0.
    // appendBlockValues must have filled those two streams already. The pointers stay valid
    // through the loop because only the ordinal stream grows.
    if (dxt5) {
        const uint8_t* alpha = model->streams[streamChunkBytesOrAlpha].data;
        const uint8_t* endpoints = model->streams[streamEndpoints].data;
        uint64_t chunk = 0;
        for (uint32_t f = 0; f < layout->faceCount; f++)
            for (uint32_t r = 0; r < g.blocksY; r += 2)
                for (uint32_t c = 0; c < g.blocksX; c += 2) {
                    // Stepping by two in both directions visits each 2x2 chunk once per face, in
                    // the order in which the symbols are stored.
                    uint32_t predicted = predictChunkSymbol(alpha, endpoints, first + f * faceBlocks,
                                                            c, r, g.blocksX);
                    uint8_t byte = (uint8_t)(symbols[chunk++] ^ predicted);
                    appendBytes(ordinals, &byte, 1);
                }
    }

    CrnLevelWalk walk;
    startLevelWalk(&walk, g.blocksX);
    // Starts over from the level's first symbol; the walk now takes the symbols through the
    // callback, at the moments it needs one.
    uint64_t chunk = 0;
    for (uint32_t f = 0; f < layout->faceCount; f++)
        for (uint32_t r = 0; r < g.blocksY; r++)
            for (uint32_t c = 0; c < g.blocksX; c++) {
                uint64_t b = first + f * faceBlocks + (uint64_t)r * g.blocksX + c;
                uint32_t k = nextReuseCode(&walk, r, c, [&] { return (uint32_t)symbols[chunk++]; });
                // Refused in row 0 of face 0 only; later faces may use these codes in their first
                // row.
                if (k >= 2 && f == 0 && r == 0) return crnModelBadReuse;
                // Only DXT1 gets literals here, as DXT5 endpoints were written for every block
                // beforehand. The first block of a level has no block before it, so its value is
                // stored even with code 1; its ordinals are still written only for code 0.
                if (!dxt5 && (k == 0 || (k == 1 && f == 0 && r == 0 && c == 0)))
                    appendUIntLE(literals, entryOf(state, paletteColorEndpoints, b), 4);
                if (k == 0) {
                    appendOrdinal(state, paletteColorEndpoints, b, ordinals);
                    if (dxt5) appendOrdinal(state, paletteAlphaEndpoints, b, ordinals);
                }
                // Selectors are looked up for every block whatever its reuse code. The order color
                // endpoint, alpha endpoint, color selector, alpha selector is part of the stream's
                // form.
                appendOrdinal(state, paletteColorSelectors, b, ordinals);
                if (dxt5) appendOrdinal(state, paletteAlphaSelectors, b, ordinals);
            }
    return crnModelOk;
}

// Streams 0 to 2 as far as they are block values: DXT5 alpha blocks and color
// endpoints, and the color selectors in DXT code order.
void appendBlockValues(const ModelState* state, CrnModel* model) {
    const CrnLayout* layout = &state->content->layout;
    bool dxt5 = layout->format == crnFormatDxt5;
    for (uint64_t b = 0; b < layout->totalBlocks; b++) {
        // Palette entries hold selectors in linear order, so they are converted before being
        // stored.
        uint32_t selectors = selectorsFromLinear((uint32_t)entryOf(state, paletteColorSelectors, b));
        appendUIntLE(&model->streams[streamColorSelectors], selectors, 4);
        // DXT1 endpoints are left to walkLevel, which writes only those that are not reused.
        if (!dxt5) continue;
        GrowBuffer* alpha = &model->streams[streamChunkBytesOrAlpha];
        // Two bytes of endpoints and six of selectors make eight alpha bytes per block, beside
        // four bytes in the endpoint stream.
        appendUIntLE(alpha, entryOf(state, paletteAlphaEndpoints, b), 2);
        appendUIntLE(alpha, alphaSelectorsFromLinear(entryOf(state, paletteAlphaSelectors, b)), 6);
        appendUIntLE(&model->streams[streamEndpoints], entryOf(state, paletteColorEndpoints, b), 4);
    }
}

CrnModelResult appendStoredStream(const CrnContent* content, GrowBuffer* out) {
    const CrnLayout* layout = &content->layout;
    const uint8_t* file = content->file;
    // The header goes first, so listGroup and proveWithScratch can parse it straight from the
    // start of this stream. The CRN tables follow whole, with any extra bytes of their region.
    appendBytes(out, file, layout->headerSize);
    appendBytes(out, file + layout->tablesOffset, layout->tablesSize);
    for (int kind = 0; kind < crnPaletteCount(layout); kind++) {
        const PaletteRegion* region = &layout->palettes[kind];
        const CrnPaletteContent* palette = &content->palettes[kind];
        // Of each palette region only the table bits and the tail are kept; the coded entries
        // between them are left out, since the palette streams carry them. The order of the ends
        // is checked before the tail is added.
        if (!appendTableBits(out, file + region->offset, region->size, palette->tableBits) ||
            palette->codedBits < palette->tableBits ||
            !appendTail(out, file + region->offset, region->size, palette->codedBits))
            return out->failed ? crnModelNoMemory : crnModelTooLarge;
    }
    // A level needs only its tail here, because its codes are covered by the other streams.
    for (uint32_t j = 0; j < layout->levelCount; j++) {
        const LevelRegion* region = &layout->levels[j];
        if (!appendTail(out, file + region->offset, region->size, content->levels[j].codedBits))
            return out->failed ? crnModelNoMemory : crnModelTooLarge;
    }
    return out->failed ? crnModelNoMemory : crnModelOk;
}

void freeModelState(ModelState* state) {
    // Goes through all four kinds even for DXT1; groups that were not built are still zeroed.
    for (int kind = 0; kind < 4; kind++) freePaletteGroups(&state->groups[kind]);
}

// Checks the indexes and groups the palettes first, then writes block values, palette streams,
// level walks and the stored stream. Each step relies on the ones before it. On failure the model
// is freed, so the caller gets no partly filled streams.
CrnModelResult buildWithScratch(const CrnContent* content, CrnModel* model, DecodeScratch* scratch) {
    memset(model, 0, sizeof *model);
    const CrnLayout* layout = &content->layout;
    model->layout = *layout;
    ModelState state = {};
    state.content = content;
    state.kinds = crnPaletteCount(layout);
    state.indexes[0] = content->colorEndpointIndex;
    state.indexes[1] = content->colorSelectorIndex;
    state.indexes[2] = content->alphaEndpointIndex;
    state.indexes[3] = content->alphaSelectorIndex;
    uint64_t blocks = layout->totalBlocks;

    CrnModelResult result = crnModelOk;
    for (int kind = 0; kind < state.kinds && result == crnModelOk; kind++) {
        const CrnPaletteContent* palette = &content->palettes[kind];
        // The palette must have exactly as many entries as the header's layout says, and at least
        // one.
        if (!state.indexes[kind] || palette->count == 0 ||
            palette->count != layout->palettes[kind].count) {
            result = crnModelBadIndex;
            break;
        }
        // Everything later uses these indexes without looking at them again, so a single one out
        // of range rejects the file.
        for (uint64_t b = 0; b < blocks; b++)
            if (state.indexes[kind][b] >= palette->count) {
                result = crnModelBadIndex;
                break;
            }
        if (result == crnModelOk && !buildPaletteGroups(palette, &state.groups[kind]))
            result = crnModelNoMemory;
    }
    // The workspace is zero-filled again before each proving, so ranking may use it.
    uint32_t* ranks = nullptr;
    if (result == crnModelOk) {
        // Allocated on first use and left in the scratch, so a caller that passes the same scratch
        // for many files pays for it once.
        if (!scratch->workspace) scratch->workspace = (DecodeWorkspace*)calloc(1, sizeof(DecodeWorkspace));
        ranks = (uint32_t*)malloc(sizeof(uint32_t) * maxPaletteEntries);
        if (!scratch->workspace || !ranks) result = crnModelNoMemory;
    }
    if (result == crnModelOk) {
        appendBlockValues(&state, model);
        // DXT1 stores its chunk symbols as they are, one byte for four blocks, so 64 blocks give
        // 16 bytes. In DXT5 this stream holds the alpha blocks instead.
        if (layout->format == crnFormatDxt1)
            appendBytes(&model->streams[streamChunkBytesOrAlpha], content->chunkSymbols, blocks / 4);
        for (int kind = 0; kind < state.kinds; kind++) {
            PaletteGroups* groups = &state.groups[kind];
            // All blocks must be marked before appendPaletteStream counts the missing entries; an
            // unmarked group would be stored once too often.
            for (uint64_t b = 0; b < blocks; b++)
                groups->used[groups->groupOf[state.indexes[kind][b]]] = 1;
            if (!appendPaletteStream(&content->palettes[kind], kind, groups, scratch->workspace, ranks,
                                     &model->streams[streamFirstPalette + kind]))
                result = crnModelNoMemory;
        }
    }
    for (uint32_t j = 0; j < layout->levelCount && result == crnModelOk; j++) {
        // Checked before each level, since walkLevel reads back the alpha and endpoint streams and
        // must not do so after an append has failed.
        for (int s = 0; s < streamsPerBlock; s++)
            if (model->streams[s].failed) result = crnModelNoMemory;
        if (result == crnModelOk) result = walkLevel(&state, j, model);
    }
    if (result == crnModelOk) result = appendStoredStream(content, &model->streams[streamStored]);
    // Sizes must fit the 32-bit fields of a group's size table, which writeBlockGroup enforces as
    // well.
    for (int s = 0; s < streamsPerBlock && result == crnModelOk; s++) {
        if (model->streams[s].failed) result = crnModelNoMemory;
        else if (model->streams[s].size > 0xFFFFFFFFu) result = crnModelTooLarge;
    }
    free(ranks);
    freeModelState(&state);
    if (result != crnModelOk) freeCrnModel(model);
    return result;
}

// Rebuilds the file from the streams alone and compares it byte for byte. The layout is parsed
// again from the stored stream and not taken from the model, so the header as written is tested
// too.
int proveWithScratch(const CrnModel* model, const uint8_t* file, uint64_t size, DecodeScratch* scratch) {
    const GrowBuffer* stored = &model->streams[streamStored];
    CrnLayout layout;
    if (!validateCrnHeader(&layout, stored->data, stored->size)) return 0;
    if (layout.fileSize != size || layout.fileSize > maxCrnFileSize) return 0;
    if (model->streams[streamColorSelectors].size == 0) return 0;   // not a CRN block
    StreamSet set;
    // The streams are only lent to the decoder; the model still owns them.
    for (int s = 0; s < streamsPerBlock; s++)
        set.streams[s] = {model->streams[s].data, model->streams[s].size, 0, 0};
    GrowBuffer output = {};
    DecodeFailure failure = noDecodeFailure();
    // The comparison runs only after the sizes have been found equal, so it cannot read past
    // either buffer.
    int ok = decodeBlockWith(scratch, &layout, &set, &output, &failure) && output.size == size &&
             memcmp(output.data, file, (size_t)size) == 0;
    freeGrowBuffer(&output);
    return ok;
}

}  // namespace

CrnModelResult buildCrnModel(const CrnContent* content, CrnModel* model, DecodeScratch* scratch) {
    // Stands in when the caller passes no scratch, and is released before returning. A scratch
    // from the caller is left alone, ready for the next file.
    DecodeScratch own = {};
    if (!scratch) scratch = &own;
    CrnModelResult result = buildWithScratch(content, model, scratch);
    releaseDecodeScratch(&own);
    return result;
}

int proveCrnModel(const CrnModel* model, const uint8_t* file, uint64_t size, DecodeScratch* scratch) {
    DecodeScratch own = {};
    if (!scratch) scratch = &own;
    int ok = proveWithScratch(model, file, size, scratch);
    releaseDecodeScratch(&own);
    return ok;
}

// Reads, models and proves in one call. A model is returned only if decoding it gives back the
// exact file; on any other result it holds nothing to free.
CrnModelResult modelCrnFile(const uint8_t* file, uint64_t available, CrnModel* model,
                            CrnReadResult* readResult, DecodeScratch* scratch) {
    memset(model, 0, sizeof *model);
    CrnContent content;
    CrnReadResult read = readCrnContent(file, available, &content);
    if (readResult) *readResult = read;
    // Kept apart from the unreadable case, because running out of memory says nothing about the
    // file. The content needs no freeing after a failed read.
    if (read == crnReadNoMemory) return crnModelNoMemory;
    if (read != crnReadOk) return crnModelUnreadable;
    CrnModelResult result = buildCrnModel(&content, model, scratch);
    // Copied before the content is freed. It may be less than `available`, as bytes can follow the
    // file.
    uint64_t size = content.layout.fileSize;
    freeCrnContent(&content);
    if (result != crnModelOk) return result;
    // Covers both a decoder that refuses the streams and one that rebuilds different bytes.
    if (!proveCrnModel(model, file, size, scratch)) {
        freeCrnModel(model);
        return crnModelMismatch;
    }
    return crnModelOk;
}

// Counts the same bytes as "in" in a listing: all nine streams, without the size table.
uint64_t crnModelStreamBytes(const CrnModel* model) {
    uint64_t total = 0;
    for (int s = 0; s < streamsPerBlock; s++) total += model->streams[s].size;
    return total;
}

void freeCrnModel(CrnModel* model) {
    for (int s = 0; s < streamsPerBlock; s++) freeGrowBuffer(&model->streams[s]);
}

const char* crnModelResultText(CrnModelResult result) {
    switch (result) {
    case crnModelOk: return "modelled";
    case crnModelUnreadable: return "not readable";
    case crnModelBadIndex: return "palette index out of range";
    case crnModelBadReuse: return "reuse code the block map cannot follow";
    case crnModelTooLarge: return "too large for a block";
    case crnModelNoMemory: return "out of memory";
    case crnModelMismatch: return "streams do not rebuild the file";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}
