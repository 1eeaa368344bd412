#pragma once
// The option string and the decoding of the run's options from it into
// scan/RunState.h.  An option is on when its word occurs anywhere in
// OptionString; there is no other parsing.

#include <stdint.h>

#include "base/Text.h"

inline constexpr uint16_t kOptionStringLimit = 128;

extern Text<kOptionStringLimit> OptionString;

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
