// Listing a container: its frames, groups and blocks, with the framing checked the way
// the decoder checks it, so that a listing that ends without error decodes in form; and
// the totals of one or several listings, with the memory limit the decoder needs.
#pragma once
#include <cstdint>
#include <cstdio>

struct ListTotals {
    uint32_t files;
    uint32_t containers;
    uint64_t inputBytes;       // container bytes read
    uint32_t storedChunks;
    uint64_t storedBytes;
    uint32_t groups;
    uint32_t crnBlocks;
    uint64_t crnStreamBytes;   // in: the streams of the CRN blocks
    uint64_t crnFileBytes;     // out: the files they rebuild
    uint32_t rawBlocks;
    uint64_t rawBytes;
    uint64_t requiredBudget;   // the group budget the largest group needs
};

// Writes the listing to `out` (nothing when out is null); 1 if the framing is valid, else 0
// with `error` set. Group memory is shown against the budget of a decoder with the default
// limit and `threads` threads. Reads the input once, front to back, holding at most one
// block's header at a time.
int listContainer(FILE* input, FILE* out, uint32_t threads, ListTotals* totals, char* error,
                  size_t errorSize);
void addListTotals(ListTotals* sum, const ListTotals* one);
// The smallest -m, in MiB, from which on every larger one too gives a decoder with `threads`
// threads the budget required; 0 when no limit does.
uint64_t neededMemoryLimitMiB(uint64_t requiredBudget, uint32_t threads);
// One line: "LABEL: 1 container, ..., ratio 0.350, needs -m 16M at 8 threads".
void printListTotals(FILE* out, const char* label, const ListTotals* totals, uint32_t threads);
