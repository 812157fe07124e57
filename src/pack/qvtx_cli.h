// The whole qvtx program behind its entry point: exit status 0, 1 for a failure, 2 for usage.
#pragma once

int runQvtx(int argc, char** argv);
