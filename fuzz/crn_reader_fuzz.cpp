// The compressor's CRN reader on any bytes, and on what it accepts the modelling and the
// proof that the decoder rebuilds the file. Both CRCs are set right first, so mutations
// reach the palettes and levels. A file the reader accepts must model, or be refused for
// a stated limit; streams that fail to rebuild it mean reader and decoder disagree.
#include <cstdlib>
#include <cstring>

#include "crn/static_tables.h"
#include "fuzz_input.h"
#include "pack/crn_content.h"
#include "pack/crn_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* file = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!file) abort();
    memcpy(file, data, size);
    fixCrnDataCrc(file, size);
    fixCrnHeaderCrc(file, size);

    CrnContent content = {};
    if (readCrnContent(file, size, &content) == crnReadOk) {
        freeCrnContent(&content);
        CrnModel model = {};
        CrnReadResult readResult;
        CrnModelResult result = modelCrnFile(file, size, &model, &readResult);
        if (result == crnModelUnreadable || result == crnModelMismatch) abort();
        if (result == crnModelOk) freeCrnModel(&model);
    }
    free(file);
    return 0;
}
