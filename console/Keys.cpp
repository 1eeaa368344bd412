/*
 * Reads prompt answers byte by byte; a 0 announces an extended key, whose second byte is read and
 * dropped.
 */
#include "console/Keys.h"

#include "platform/Platform.h"

// An empty list would accept nothing and never return.
uint8_t ReadOneOfKeys(TextView accepted) {
    for (;;) {
        uint8_t key = Screen().ReadKey();
        if (key == 0) {
            (void)Screen().ReadKey();
            continue;
        }
        for (uint16_t index = 0; index < accepted.Length; ++index)
            if (accepted[index] == key) return key;
    }
}

void WaitForAnyKey() {
    if (Screen().ReadKey() == 0) (void)Screen().ReadKey();
}
