// Listing a container: its frames, groups and blocks, with the framing checked the way
// the decoder checks it, so that a listing that ends without error decodes in form.
#pragma once
#include <cstdint>
#include <cstdio>

struct ListTotals {
    uint32_t containers;
    uint32_t storedChunks;
    uint64_t storedBytes;
    uint32_t groups;
    uint32_t crnBlocks;
    uint64_t crnStreamBytes;   // in: the streams of the CRN blocks
    uint64_t crnFileBytes;     // out: the files they rebuild
    uint32_t rawBlocks;
    uint64_t rawBytes;
    uint32_t overBudgetGroups; // groups the default decoder settings may refuse
};

// Writes the listing to `out`; 1 if the framing is valid, else 0 with `error` set.
// Reads the input once, front to back, holding at most one block's header at a time.
int listContainer(FILE* input, FILE* out, ListTotals* totals, char* error, size_t errorSize);
