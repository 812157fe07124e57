// Entry point of qvtx, the companion compressor.
#include "pack/qvtx_cli.h"

int main(int argc, char** argv) { return runQvtx(argc, argv); }
