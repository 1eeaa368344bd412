#pragma once
// The option string and what is decided from it.  An option is on when its
// word occurs anywhere in OptionString; there is no other parsing.

#include <stdint.h>

#include "base/Text.h"

struct ScanOptionsRecord {
    bool Kill;
    bool NoWriteTest;
    bool Mail;
    bool Spec;
    bool Talk;
    bool All;
    bool Pak;
    bool Report;
    bool Many;
    bool Find;
    uint8_t DriveClassMask;
};

inline constexpr uint16_t kOptionStringLimit = 128;
inline constexpr uint16_t kInitialMemoryTop = 0x9800;

extern ScanOptionsRecord ScanOptions;
extern Text<kOptionStringLimit> OptionString;
extern Text<255> ExtensionList;
extern uint16_t MemoryTop;

// The command tail split into words at every character of code 32 or less.
void SplitCommandLine();
uint8_t CommandLineWordCount();
TextView CommandLineWord(uint8_t index);

void BuildOptionString();
void ReadParameterFile();
void DecodeOptions();
// Resets everything the options decide to its value before decoding.
void ResetOptions();

[[nodiscard]] bool OptionPresent(TextView word);
void UpperCaseAsciiLetters(Text<kOptionStringLimit>& text);
