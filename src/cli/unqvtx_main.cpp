// Entry point of unqvtx.
#include <unistd.h>

#include "cli/options.h"

// The run leaves its memory and idle threads to the exit, and has flushed its output:
// ending at once spares the exit's handlers nothing of use.
int main(int argc, char** argv) { _exit(runUnqvtx(argc, argv)); }
