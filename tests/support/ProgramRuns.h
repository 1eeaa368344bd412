#pragma once
// Runs the real `tubran`, or any other program, over temporary directories
// and takes what it leaves on its outputs and its exit code.

#include <string>
#include <vector>

#include "tests/support/ScratchFiles.h"

struct TubranRun {
    int TubranRunExitCode = -1;
    std::string TubranRunOutput;  // the line log, UTF-8
    std::string TubranRunErrors;
};

// Runs the program with `arguments` in `workingDirectory`, feeding `input`
// as its standard input.
TubranRun RunTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                    const std::string& input = "");

// Any program, found on the PATH, with its arguments.
TubranRun RunCommand(const std::vector<std::string>& command, const std::string& workingDirectory,
                     const std::string& input = "");

// A run that goes on in the background, its standard input a pipe that
// stays open until closed, so that a test can act while it waits for a key.
class BackgroundTubran {
public:
    BackgroundTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory);
    ~BackgroundTubran();
    void SendKeys(const std::string& keys);
    void Interrupt();  // SIGINT, as Ctrl-C on a terminal
    void Signal(int signalNumber);
    // Waits for the end (at most `seconds`); the exit code, or -1.
    int WaitForEnd(int seconds);
    // The signal that ended the program, 0 when it exited.
    int EndingSignal() const { return m_endingSignal; }
    std::string Output() const;
    std::string Errors() const;

private:
    ScratchDirectory m_io;
    int m_input = -1;
    int m_pid = -1;
    int m_endingSignal = 0;
};
