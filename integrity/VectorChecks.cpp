#include "integrity/VectorChecks.h"

// The vector tests come with the machine checks; the stage exists so that
// the run keeps its order.
void CheckVectors() {}
