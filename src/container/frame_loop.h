// Reads container streams from input and writes the exact original bytes to output.
#pragma once
#include <cstdint>
#include <cstdio>

// 1 when every container stream decoded and the input ended right after an end marker.
int runFrameLoop(FILE* input, FILE* output, uint32_t threadCount, uint64_t memoryLimit);
