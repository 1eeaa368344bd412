// Writes the demo tree of `make demo`: a few directories of clean programs,
// other files, and synthetic infected programs built by the test fixtures.
// Nothing here is real virus code: the infected files are the byte
// patterns and layouts the scanner recognises, around clean programs.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/fixtures/InfectedSamples.h"

namespace {

bool WriteFile(const std::string& path, const ByteString& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

ByteString TextBytes(const std::string& text) { return ByteString(text.begin(), text.end()); }

}  // namespace

int main(int argumentCount, char** argumentValues) {
    if (argumentCount != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argumentValues[0]);
        return 2;
    }
    std::string root = argumentValues[1];
    for (const char* directory : {"", "/GAMES", "/DOS", "/UTIL", "/UTIL/OLD", "/TEXTS"}) mkdir((root + directory).c_str(), 0755);
    bool written = true;
    written &= WriteFile(root + "/GAMES/TETRIS.COM", InfectWithJesus(CleanComProgram(4000, 21)).InfectedSampleBytes);
    written &= WriteFile(root + "/GAMES/CHESS.EXE", InfectWithPifPaf(CleanExeProgram(30000, 22)).InfectedSampleBytes);
    written &= WriteFile(root + "/GAMES/SNAKE.COM", CleanComProgram(3000, 23));
    written &= WriteFile(root + "/DOS/EDIT.COM", InfectWithComCom(CleanComProgram(5000, 24)).InfectedSampleBytes);
    written &= WriteFile(root + "/DOS/MORE.COM", InfectWithAndromeda(CleanComProgram(2000, 25)).InfectedSampleBytes);
    written &= WriteFile(root + "/DOS/SORT.EXE", CleanExeProgram(9000, 26));
    written &= WriteFile(root + "/UTIL/PACK.EXE", InfectWithLegozz(CleanExeProgram(20000, 27)).InfectedSampleBytes);
    written &= WriteFile(root + "/UTIL/OLD/VIEW.COM", InfectWithAntiWin(CleanComProgram(6000, 28)).InfectedSampleBytes);
    written &= WriteFile(root + "/UTIL/OLD/LIST.COM", InfectWithLegozz(CleanComProgram(2500, 29)).InfectedSampleBytes);
    written &= WriteFile(root + "/TEXTS/README.TXT", TextBytes("Olvass el!\r\n"));
    written &= WriteFile(root + "/TEXTS/LEVEL.DAT", FillerBytes(5000, 30));
    if (!written) {
        std::fprintf(stderr, "cannot write the demo tree in %s\n", root.c_str());
        return 1;
    }
    return 0;
}
