#pragma once
// One picked file: opened read-only, its header read, its notes written,
// its entry point found and read, and handed to the heuristic and to the
// recognisers.

#include "base/Text.h"

void ExamineFile(TextView fullName);
void ReadEntryAndRecognise();
