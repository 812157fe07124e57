// Picks the kernels of order recovery for the processor, once: each check is kept in a
// function-local static, which the language initialises exactly once even when threads
// race to it.
#include "rebuild/order/order_kernels.h"

const OrderKernels* orderKernels(int set) {
    static const OrderKernels* const sets[orderKernelSetCount] = {plainOrderKernels(), avx2OrderKernels(),
                                                                  avx512OrderKernels()};
    if (set == orderKernelsBest) {
        for (set = orderKernelSetCount - 1; !sets[set];) set--;
        return sets[set];
    }
    return set >= 0 && set < orderKernelSetCount ? sets[set] : nullptr;
}

int orderKernelSetAvailable(int set) { return orderKernels(set) != nullptr; }
