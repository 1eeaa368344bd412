/*
 * Builds the table of infected programs that the crash tests run on, and sorts a file left by a
 * stopped removal into one of four states by comparing whole byte strings. The state rule and the
 * failure text both work from the sample's infected and clean forms, so no state is kept between
 * calls.
 */
#include "tests/crash/CrashCases.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

// Keeps only letters and digits, since gtest refuses punctuation in parameter names: "Ab-12.C"
// becomes "Ab12C". Names must stay distinct after this, because gtest also refuses duplicates.
std::string TestNameOf(const char* virus) {
    std::string name;
    for (const char* letter = virus; *letter != '\0'; ++letter)
        if (std::isalnum(static_cast<unsigned char>(*letter))) name += *letter;
    return name;
}

bool IsExeProgram(const ByteString& program) { return program.size() > 1 && program[0] == 'M' && program[1] == 'Z'; }

std::string HexStart(const ByteString& bytes, size_t count) {
    std::string text;
    char digits[4];
    // A file shorter than count ends the text early.
    for (size_t index = 0; index < count && index < bytes.size(); ++index) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[index]);
        text += (index == 0 ? "" : " ") + std::string(digits);
    }
    return text;
}

}  // namespace

std::vector<CrashCase> EveryCrashCase() {
    std::vector<CrashCase> cases;
    for (InfectedSample& sample : EveryRemovableSample()) {
        // The content picks the extension: a program starting with MZ is an EXE, the rest are COM.
        std::string fileName = IsExeProgram(sample.InfectedSampleBytes) ? "X.EXE" : "X.COM";
        cases.push_back({TestNameOf(sample.InfectedSampleVirus), fileName, sample});
    }
    // The repair is for WIN.COM only: the file must have that name.
    cases.push_back({"WinCom", "WIN.COM", DamageWinCom(ProgramImage::Plain({0x90}, 3000).Bytes())});
    return cases;
}

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.CrashCaseName; }

const char* FileStateName(FileState state) {
    switch (state) {
    case FileState::Original: return "original";
    case FileState::DeadBody: return "dead body";  // the program's start over the dead body
    case FileState::Clean: return "clean";
    case FileState::Mixed: return "mixed";
    }
    return "?";
}

ByteString DeadBodyOf(const InfectedSample& sample) {
    ByteString file = sample.InfectedSampleBytes;
    const ByteString& clean = sample.InfectedSampleClean;
    // Needs at least kLongestRestoredStart bytes in both forms. Bytes beyond them, and the length,
    // stay those of the infected file.
    std::copy(clean.begin(), clean.begin() + kLongestRestoredStart, file.begin());
    return file;
}

FileState StateOf(const ByteString& file, const InfectedSample& sample) {
    if (file == sample.InfectedSampleClean) return FileState::Clean;
    if (file == sample.InfectedSampleBytes) return FileState::Original;
    if (file == DeadBodyOf(sample)) return FileState::DeadBody;
    return FileState::Mixed;
}

size_t ChangedStartLength(const InfectedSample& sample) {
    size_t length = 0;
    // The last difference decides, so equal bytes before it count too: differences at 0 and 2 give
    // 3. Identical starts give 0.
    for (size_t index = 0; index < kLongestRestoredStart; ++index)
        if (sample.InfectedSampleBytes[index] != sample.InfectedSampleClean[index]) length = index + 1;
    return length;
}

std::string DescribeMixedFile(const ByteString& file, const InfectedSample& sample) {
    size_t shown = ChangedStartLength(sample);
    std::ostringstream text;
    text << "the file's start " << HexStart(file, shown) << " (original " << HexStart(sample.InfectedSampleBytes, shown)
         << ", clean " << HexStart(sample.InfectedSampleClean, shown) << "), its length " << file.size()
         << " (original " << sample.InfectedSampleBytes.size() << ", clean " << sample.InfectedSampleClean.size() << ")";
    return text.str();
}
