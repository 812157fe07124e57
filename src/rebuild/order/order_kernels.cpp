// Picks the kernels of order recovery for the processor, once: the first caller's check is
// kept in a function-local static, which the language initialises exactly once even when
// threads race to it.
#include "rebuild/order/order_kernels.h"

const OrderKernels* orderKernels(int vectorUnit) {
    static const OrderKernels* const vector = x86OrderKernels();
    return vectorUnit && vector ? vector : plainOrderKernels();
}
