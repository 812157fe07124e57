// What an embedder is told: the public result for each cause of a failed decode.
#pragma once
#include "qvtx/qvtx.h"
#include "rebuild/decode_failure.h"

qvtx_result resultOfCause(DecodeCause cause);
