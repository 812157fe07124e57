// Turning a CRN file into the nine model streams of a CRN block, and proving that the
// decoder rebuilds the file from them byte for byte before anything is written.
#pragma once
#include <cstdint>
#include "bits/byte_cursor.h"
#include "bits/grow_buffer.h"
#include "pack/crn_content.h"

struct CrnModel {
    GrowBuffer streams[streamsPerBlock];   // owned
    CrnLayout layout;                      // of the modelled file
};

// Why a file was not modelled; crnModelOk when the model is proven.
enum CrnModelResult {
    crnModelOk = 0,
    crnModelUnreadable,      // readCrnContent failed (see the read result)
    crnModelBadIndex,        // a palette index past its palette
    crnModelBadReuse,        // a reuse code the block map cannot follow
    crnModelTooLarge,        // a stream or count beyond what the container can carry
    crnModelNoMemory,
    crnModelMismatch,        // the streams do not rebuild the file
};

struct DecodeScratch;

// Builds the streams from the content (whose file bytes are content->file). The ranks are
// counted in the order scratch of scratch's workspace, which a thread keeps from file to
// file for its proving as well; without one the call has its own.
CrnModelResult buildCrnModel(const CrnContent* content, CrnModel* model, DecodeScratch* scratch = nullptr);
// 1 when the header in stream 8 validates and the decoder rebuilds exactly file[0..size),
// in scratch (may be null) as buildCrnModel.
int proveCrnModel(const CrnModel* model, const uint8_t* file, uint64_t size, DecodeScratch* scratch = nullptr);
// Reads, models and proves the CRN file at `file` (`available` bytes from there).
// On crnModelOk the model owns its streams; otherwise nothing is left to free.
// *readResult (may be null) tells why the file could not be read.
CrnModelResult modelCrnFile(const uint8_t* file, uint64_t available, CrnModel* model,
                            CrnReadResult* readResult, DecodeScratch* scratch = nullptr);
uint64_t crnModelStreamBytes(const CrnModel* model);
void freeCrnModel(CrnModel* model);
const char* crnModelResultText(CrnModelResult result);
