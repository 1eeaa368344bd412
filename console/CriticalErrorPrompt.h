#pragma once
// The prompt shown when DOS meets a disk or device fault that it cannot
// settle by itself.  It runs inside the failing DOS call, so it uses only
// the console and the BIOS keyboard, never DOS file services.

#include <stdint.h>

#include "platform/Platform.h"

CriticalErrorAction CriticalErrorHandler(uint8_t errorCode);
