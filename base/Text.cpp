#include "base/Text.h"

// The walk asks this of every name it sees, against the extension list:
// the loop over the places where the needle's first byte stands is the
// one that runs, so it is kept to a compare and a step.
uint16_t FindText(TextView haystack, TextView needle) {
    if (needle.Length == 0 || needle.Length > haystack.Length) return 0;
    const uint8_t* place = haystack.Data;
    const uint8_t* lastPlace = haystack.Data + (haystack.Length - needle.Length);
    uint8_t first = needle.Data[0];
    for (; place <= lastPlace; ++place) {
        if (*place != first) continue;
        uint16_t matched = 1;
        while (matched < needle.Length && place[matched] == needle.Data[matched]) ++matched;
        if (matched == needle.Length) return static_cast<uint16_t>(place - haystack.Data + 1);
    }
    return 0;
}

bool TextEquals(TextView left, TextView right) {
    if (left.Length != right.Length) return false;
    for (uint16_t index = 0; index < left.Length; ++index)
        if (left[index] != right[index]) return false;
    return true;
}
