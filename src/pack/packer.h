// The compressor's main path: the input is read once, in pieces; CRN files found in it
// are modelled on worker threads, gathered into block groups that fit the decoder's memory
// budget, and written in input order with the bytes around them as soon as each is decided.
// Memory stays within a bound set by the settings, whatever the input's size.
#pragma once
#include <cstdint>
#include <cstdio>
#include "pack/container_writer.h"

struct PackSettings {
    uint32_t threadCount;    // 1..256 threads that model CRN files
    uint64_t memoryLimit;    // the decoder's -m the groups must fit besides its default
    uint64_t groupTarget;    // a group closes before its charge would pass this; 0: none
    uint64_t splitSize;      // a new container stream begins once one has taken this many
                             // input bytes; 0: a single stream
    // Called after each piece of input is decided and written (may be null).
    void (*progress)(void* context, uint64_t inputDone, uint64_t outputDone);
    void* progressContext;
};

struct PackStatistics {
    uint64_t inputBytes;
    uint64_t outputBytes;
    uint32_t containers;      // container streams written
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

// What the compressor's memory is made of, in bytes, for given settings.
struct PackMemoryPlan {
    uint64_t groupBudget;   // the group being built: what unqvtx grants one group
    uint64_t largestFile;   // the largest CRN file taken whole; larger ones are streamed through
    uint64_t inFlight;      // files read ahead and models being made, beyond the group
    uint64_t scanWindow;    // the bytes around the scan position
    uint64_t perThread;     // each modelling thread's workspace
    uint64_t total;         // the bound: all of the above, plus tables and queues
};

enum PackResult { packOk = 0, packWriteFailed, packReadFailed, packNoMemory };

// Bytes one block group may take so that unqvtx decodes it with any thread setting under
// both its default memory limit and `memoryLimit`.
uint64_t packGroupBudget(uint64_t memoryLimit);
PackMemoryPlan planPackMemory(const PackSettings* settings);

// Writes the container for the whole input: one container stream, or several when
// splitSize is set. The static tables must be built.
PackResult packStream(FILE* input, const PackSettings* settings, ContainerWriter* writer,
                      PackStatistics* statistics);
PackResult packBytes(const uint8_t* input, uint64_t size, const PackSettings* settings,
                     ContainerWriter* writer, PackStatistics* statistics);
