// The compressor's main path: CRN files found in the input are modelled on all cores,
// gathered into block groups that fit the decoder's memory budget, and written in input
// order with the bytes around them.
#pragma once
#include <cstdint>
#include "pack/container_writer.h"

struct PackSettings {
    uint32_t threadCount;    // 1..256
    uint64_t memoryLimit;    // the decoder's -m the groups must fit besides its default
    int progress;            // a progress line on stderr
    uint64_t groupTarget;    // a group closes before its charge would pass this; 0: none
};

struct PackStatistics {
    uint64_t inputBytes;
    uint64_t outputBytes;
    uint32_t crnFound;        // CRN files found by the scan
    uint32_t crnModelled;     // of them, written as CRN blocks
    uint32_t crnUnreadable;   // sent raw: the reader could not take them apart
    uint32_t crnUnproven;     // sent raw: a model that did not rebuild the file, or no memory
    uint32_t crnTooLarge;     // sent raw: the model does not fit a group
    uint64_t crnFileBytes;    // bytes of the modelled files
    uint64_t crnStreamBytes;  // their stream bytes
    uint32_t rawBlocks;
    uint64_t rawBytes;
    uint32_t storedChunks;
    uint64_t storedBytes;
    uint32_t groups;
};

enum PackResult { packOk = 0, packWriteFailed, packNoMemory };

// Bytes one block group may take so that unqvtx decodes it with any thread setting under
// both its default memory limit and `memoryLimit`.
uint64_t packGroupBudget(uint64_t memoryLimit);

// Writes one whole container stream for the input bytes. The static tables must be built.
PackResult packBytes(const uint8_t* input, uint64_t size, const PackSettings* settings,
                     ContainerWriter* writer, PackStatistics* statistics);
