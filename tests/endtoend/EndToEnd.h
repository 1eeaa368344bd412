#pragma once
// Runs the real `tubran` over temporary directories and reads back what it
// leaves: the line log, the final screen, report files, exit codes.

#include <cstdint>
#include <string>
#include <vector>

struct TubranRun {
    int TubranRunExitCode = -1;
    std::string TubranRunOutput;  // the line log, UTF-8
    std::string TubranRunErrors;
};

// A fresh directory under the system's temporary folder, removed with the
// object.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

// Runs the program with `arguments` in `workingDirectory`, feeding `input`
// as its standard input.
TubranRun RunTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                    const std::string& input = "");

// Any program, found on the PATH, with its arguments.
TubranRun RunCommand(const std::vector<std::string>& command, const std::string& workingDirectory,
                     const std::string& input = "");

std::string ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::string& bytes);
void MakeHostDirectory(const std::string& path);
bool HostFileExists(const std::string& path);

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
