// Gathering blocks into block groups that fit the decoder's budget and the group size,
// in input order, and writing each group when it closes; stored chunks close it first.
#pragma once
#include <cstdint>
#include "pack/container_writer.h"
#include "pack/crn_model.h"

struct PackStatistics;

struct PendingBlock {
    GroupBlock streams;
    CrnModel model;     // owned when crn is set
    uint8_t* bytes;     // owned: a raw block's bytes
    int crn;
    uint64_t work;      // estimated rebuild time, in units of about 10 ns
};

struct GroupBuilder {
    ContainerWriter* writer;   // not owned
    PackStatistics* stats;     // not owned
    uint64_t budget;           // bytes a group may cost the decoder
    uint64_t target;           // the group size; 0: none
    PendingBlock* blocks;      // maxGroupBlocks entries
    uint32_t count;
    uint64_t cost;
    uint64_t work;
    uint64_t largestWork;
};

int openGroupBuilder(GroupBuilder* builder, ContainerWriter* writer, PackStatistics* stats,
                     uint64_t budget, uint64_t target);
// Frees what is pending without writing it.
void closeGroupBuilder(GroupBuilder* builder);
// Writes the pending blocks as one group, if there are any.
void flushGroup(GroupBuilder* builder);
// Stored chunks, after the pending group.
void addStoredBytes(GroupBuilder* builder, const uint8_t* bytes, uint64_t n);
// A raw block of the n bytes, whose block it takes over (freeing it); too large for a
// group, they are stored.
void addRawBytes(GroupBuilder* builder, uint8_t* bytes, uint64_t n);
// A CRN file of the input: its model (taken over) when `result` is crnModelOk and the block
// fits a group, else its bytes (taken over) as raw. `tooLarge` counts a file that was not
// modelled because it could not fit.
void addCrnFile(GroupBuilder* builder, uint8_t* file, uint64_t size, CrnModelResult result,
                CrnModel* model, int tooLarge);
// What a group costs the decoder at the least for a CRN file of this header: its block
// record, the file and its DXT1 charge, and the streams whose sizes the header fixes.
uint64_t crnBlockLeastCost(const CrnLayout* layout);
