#pragma once
// The suspicion heuristic: a call to the very next instruction followed by
// a pop of the return address, the mark of code that must find out where
// it was loaded.  With /MAIL every hit names a complemented sample copy.

#include "base/Text.h"

void CheckSuspicion();
// Makes the copy of the scanned file and names it; false when no whole
// copy could be made.
[[nodiscard]] bool MakeSampleCopy(TextView fullName);
