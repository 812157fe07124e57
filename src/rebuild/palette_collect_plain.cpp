// The plain probe loops of collection: one slot at a time.
#include "rebuild/palette_collect.h"

#define COLLECT_TARGET

namespace {
struct SlotWindow {
    static constexpr uint32_t width = 0;
    static int find(const uint64_t*, uint32_t, uint64_t, uint32_t*) { return -1; }
    static int lanes(const uint64_t*, uint32_t, uint64_t, uint32_t*, uint32_t*) { return 0; }
};
struct WordGroup {
    static int find(const uint32_t*, uint32_t, uint32_t, uint32_t*) { return -1; }
};
}  // namespace

#include "rebuild/palette_collect_loop.inc"

const CollectKernels* plainCollectKernels() {
    static const CollectKernels kernels = COLLECT_KERNEL_TABLE;
    return &kernels;
}
