// The AVX-512 kernels of order recovery for the selector kinds, which read their slots in
// byte planes; each kernel twice, for color selectors and then for alpha selectors.
#pragma once
#include "rebuild/order/order_kernels.h"

// What the AVX-512 kernels are compiled for, function by function.
#define AVX512_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512bitalg,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

struct SelectorByteKernels {
    DistancePassFn* pass[2];
    DistancePassFn* minima[2];
    ListedMinimaFn* listedMinima[2];
    DistancePassFn* coarsePass[2];
    FirstWithinFn* firstWithin[2];
    SqueezeFn* squeeze[2];
    NearestFn* nearest[2];
};

// Built only for x86 compilers with the AVX-512 intrinsics, where the AVX-512 set uses it.
const SelectorByteKernels* selectorByteKernels512();
