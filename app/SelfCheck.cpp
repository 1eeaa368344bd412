#include "app/SelfCheck.h"

void RunSelfCheck() {}
