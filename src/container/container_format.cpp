// The signature that opens every container stream.
#include "container/container_format.h"

const uint8_t containerSignature[8] = {'Q', 'V', 'T', 'X', 0x0D, 0x0A, 0x1A, 0x01};
