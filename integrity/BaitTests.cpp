#include "integrity/BaitTests.h"

// The bait files are not written yet; a stage that finds nothing.
bool BaitTestExe() { return false; }
bool BaitTestCom() { return false; }
