#pragma once
// What a run leaves, read back: the rows of its line log, the objects of
// its findings file, the rows of a screen dump, and the CP437 bytes the
// tests compare them with.

#include <string>
#include <vector>

// The rows of a line log.
std::vector<std::string> LogLines(const std::string& output);
// The objects of a findings file as Python's json module reads them, one
// line each: the fields named (comma-separated), in that order, joined
// with '|', "-" for a field an object lacks.
std::vector<std::string> FindingsFields(const std::string& path, const std::string& fields);
// A 4000-byte screen dump's row (1-based) as CP437 bytes, trailing blanks cut.
std::string DumpRow(const std::string& dump, int row);
// CP437 bytes from the program's own converter, as std::string.
std::string Cp437(const char* utf8);
