#include "scan/Walk.h"

Text<kCurrentPathLimit> CurrentPath;
Text<128> CurrentFileName;
uint8_t DirectoryDepth;

// The tree is not walked yet: the run passes through this stage and its
// totals show no files.
void WalkDirectory() { ++DirectoryDepth; }
