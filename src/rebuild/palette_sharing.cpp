// The file-size rule for sharing a file's palette restores, and running one of them.
#include "rebuild/palette_sharing.h"

#include "rebuild/palette_coding.h"

uint32_t sharedPaletteRestores(const CrnLayout* layout) {
    int count = crnPaletteCount(layout);
    uint32_t large = 0;
    for (int kind = 0; kind < count; kind++) large += layout->palettes[kind].count >= sharedPaletteEntries;
    return large >= sharedPaletteMinimum ? (uint32_t)count : 0;
}

void runPaletteRestore(PaletteRestoreTask* task, uint64_t* remaining, PaletteOrderScratch* orderScratch) {
    task->ok = restorePaletteInto(task->table, remaining, orderScratch, task->kind, task->region,
                                  task->totalBlocks, task->values, &task->stream);
}
