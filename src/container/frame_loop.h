// Reads container streams from input and writes the exact original bytes to output.
#pragma once
#include <cstdint>
#include <cstdio>

// 1 when every container stream decoded and the input ended right after an end marker.
int runFrameLoop(FILE* input, FILE* output, uint32_t threadCount, uint64_t memoryLimit);

struct BlockJob;
// Points the cursors of n blocks, whose sizes are set, into the group's stream bytes:
// stream 0 of every block (block 0 first), then stream 1, up to stream 8.
void pointStreamsIntoGroup(BlockJob* jobs, uint32_t n, const uint8_t* bytes);
