#include "base/Text.h"

uint16_t FindText(TextView haystack, TextView needle) {
    if (needle.Length == 0 || needle.Length > haystack.Length) return 0;
    uint16_t lastStart = haystack.Length - needle.Length;
    for (uint16_t start = 0; start <= lastStart; ++start) {
        uint16_t matched = 0;
        while (matched < needle.Length && haystack[start + matched] == needle[matched]) ++matched;
        if (matched == needle.Length) return start + 1;
    }
    return 0;
}

bool TextEquals(TextView left, TextView right) {
    if (left.Length != right.Length) return false;
    for (uint16_t index = 0; index < left.Length; ++index)
        if (left[index] != right[index]) return false;
    return true;
}
