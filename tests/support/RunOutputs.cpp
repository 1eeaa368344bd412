/*
 * Turns the raw results of a run into strings that tests can compare. Text output is split into
 * rows, a screen dump is reduced to its characters, and UTF-8 literals become CP437 bytes to match
 * the dump. Findings are parsed by a Python child process, whose printed lines go through the same
 * row splitting.
 */
#include "tests/support/RunOutputs.h"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/Cp437.h"
#include "tests/support/ProgramRuns.h"

// A final newline adds no empty row, and empty output gives no rows at all.
std::vector<std::string> LogLines(const std::string& output) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream stream(output);
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

std::string DumpRow(const std::string& dump, int row) {
    std::string text;
    for (int column = 0; column < 80; ++column) {
        // Each cell takes two bytes and only the first is wanted: row 2, column 0 is at (80 + 0) *
        // 2 = 160. Cells past the end of a short dump read as blanks.
        size_t index = static_cast<size_t>(((row - 1) * 80 + column) * 2);
        text += index < dump.size() ? dump[index] : ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string Cp437(const char* utf8) {
    std::string bytes;
    const auto* in = reinterpret_cast<const unsigned char*>(utf8);
    while (*in != 0) {
        char32_t codePoint = *in;
        int extra = 0;
        if ((*in & 0xE0) == 0xC0) { codePoint = *in & 0x1F; extra = 1; }
        else if ((*in & 0xF0) == 0xE0) { codePoint = *in & 0x0F; extra = 2; }
        ++in;
        // Each continuation byte adds six bits: C3 A9 gives 03, then 03 << 6 | 29 = E9, the code
        // point of é.
        for (int count = 0; count < extra; ++count, ++in) codePoint = (codePoint << 6) | (*in & 0x3F);
        int byte = Cp437ByteOf(codePoint);
        if (byte < 0) throw std::runtime_error("not in code page 437");
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

std::vector<std::string> FindingsFields(const std::string& path, const std::string& fields) {
    std::string script = "import json,sys\n"
                         "for line in open(sys.argv[1], encoding='utf-8'):\n"
                         "    o = json.loads(line)\n"
                         "    print('|'.join(str(o.get(f, '-')) for f in sys.argv[2].split(',')))\n";
    // Path and fields travel as arguments of their own, so they need no quoting. The child runs in
    // "/", so the path must be absolute.
    TubranRun parsed = RunCommand({"python3", "-c", script, path, fields}, "/");
    EXPECT_EQ(parsed.TubranRunExitCode, 0) << parsed.TubranRunErrors;
    return LogLines(parsed.TubranRunOutput);
}
