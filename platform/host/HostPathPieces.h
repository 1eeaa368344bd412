#pragma once
// The pieces of a path between its separators.  DOS takes "/" as well as
// "\" between directories, and an archive's member names may carry either,
// so both split a path wherever it comes from.

#include <string_view>

[[nodiscard]] inline bool IsPathSeparator(char character) { return character == '\\' || character == '/'; }

// Hands `take` each piece of `path` in order, as a view into it; the empty
// pieces of doubled or trailing separators and "." name nothing and are
// passed by.  `take` answers whether to go on; false when it stopped.
template <typename Take>
[[nodiscard]] bool TakePathPieces(std::string_view path, const Take& take) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsPathSeparator(path[end])) ++end;
        std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (!take(piece)) return false;
    }
    return true;
}
