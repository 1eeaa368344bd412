#pragma once
// The run: every stage from the first screen clear to the exit code.

#include <stdint.h>

namespace ExitCode {
inline constexpr uint8_t Normal = 0;
inline constexpr uint8_t Stopped = 1;  // Dir2Fat in memory, or a path that cannot be entered
inline constexpr uint8_t Broken = 255; // Ctrl-Break, or leaving at the critical-error prompt
}  // namespace ExitCode

// Never returns: every run ends through the platform's end of program.
[[noreturn]] void RunProgram();

// Opens the report channel as /REPORT asks; a report file that cannot be
// created leaves the run going on as one without /REPORT.
void OpenRunReport();
void AskToContinue();
[[nodiscard]] bool AskAnotherDisk(uint8_t driveLetter);
void WriteDriveTotals();
void WritePathTotals();
void ScanPath();
void ScanDrives();
