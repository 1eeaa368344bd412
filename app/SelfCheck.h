#pragma once
// The check of the program's own file.  It has no behaviour yet; the run
// relies only on its returning.
void RunSelfCheck();
