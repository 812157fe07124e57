// The zero bytes that an empty take points at; the readers are inline in the header.
#include "bits/byte_cursor.h"

const uint8_t zeroArea[16] = {};
