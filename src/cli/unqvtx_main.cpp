// Entry point of unqvtx.
#include "cli/options.h"

int main(int argc, char** argv) { return runUnqvtx(argc, argv); }
