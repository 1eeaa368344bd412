/*
 * Runs programs as child processes for the end-to-end tests and gathers what they leave behind:
 * exit code, output and error text, host files and screen dumps. One path is a blocking run that
 * feeds prepared input and returns when the child ends; the other keeps a child alive so that a
 * test can send keys or signals and read its output meanwhile. Both redirect the child's output
 * into files in a scratch directory, which is deleted with the object that owns it. The remaining
 * helpers turn those files into lines, screen rows or fields that a test can compare.
 */
#include "tests/endtoend/EndToEnd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/Cp437.h"

extern char** environ;

ScratchDirectory::ScratchDirectory() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and the range copied
    // from the string leaves out the terminating zero.
    std::string pattern = (std::filesystem::temp_directory_path() / "tubran-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Read-only files and directories must not keep the folder alive.
    for (auto& entry : std::filesystem::recursive_directory_iterator(m_path, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

TubranRun RunTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                    const std::string& input) {
    std::vector<std::string> command{TUBRAN_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunCommand(command, workingDirectory, input);
}

// Input and output go through files rather than pipes, so waiting for the child before reading
// cannot deadlock on a full pipe. The child meets end of input right after the given bytes. A
// failed spawn returns a default-constructed result.
TubranRun RunCommand(const std::vector<std::string>& command, const std::string& workingDirectory,
                     const std::string& input) {
    ScratchDirectory io;
    WriteHostFile(io / "stdin", input);
    std::string outputPath = io / "stdout";
    std::string errorPath = io / "stderr";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    // argv takes non-const pointers into these copies, so the vector must not change until the
    // spawn is done.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    TubranRun run;
    if (posix_spawnp(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(child, &status, 0);
    // An exit code exists only after a normal exit; a child ended by a signal gives -1.
    run.TubranRunExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.TubranRunOutput = ReadHostFile(outputPath);
    run.TubranRunErrors = ReadHostFile(errorPath);
    return run;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadHostFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteHostFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MakeHostDirectory(const std::string& path) { std::filesystem::create_directories(path); }

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool HostFileExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Blank lines inside the text are kept, but a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> LogLines(const std::string& output) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream stream(output);
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

// Rows count from 1 and each of the 80 cells takes two bytes, of which the first is the character.
// Row 2, column 3 (columns from 0) is at (80 + 3) * 2 = 166. Cells past the end of the dump read
// as spaces, and trailing spaces are dropped.
std::string DumpRow(const std::string& dump, int row) {
    std::string text;
    for (int column = 0; column < 80; ++column) {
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
        // The lead byte gives the top bits and each following byte six more: "á" is C3 A1, so 03
        // shifted left by six, or 21, makes E1.
        if ((*in & 0xE0) == 0xC0) { codePoint = *in & 0x1F; extra = 1; }
        else if ((*in & 0xF0) == 0xE0) { codePoint = *in & 0x0F; extra = 2; }
        ++in;
        for (int count = 0; count < extra; ++count, ++in) codePoint = (codePoint << 6) | (*in & 0x3F);
        int byte = Cp437ByteOf(codePoint);
        if (byte < 0) throw std::runtime_error("not in code page 437");
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

BackgroundTubran::BackgroundTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    // The child must not hold the write end of its own input, or it would never see end of input.
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, (m_io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (m_io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    std::vector<std::string> words{TUBRAN_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int failed = posix_spawn(&child, TUBRAN_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    m_input = pipeEnds[1];
    if (failed != 0) throw std::runtime_error("spawn failed");
    m_pid = child;
}

// A child already collected by WaitForEnd has m_pid at -1 and is left alone. Otherwise it is
// killed and reaped here, before the member m_io removes the directory it writes to.
BackgroundTubran::~BackgroundTubran() {
    if (m_input >= 0) close(m_input);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void BackgroundTubran::SendKeys(const std::string& keys) {
    if (write(m_input, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("write to the program failed");
}

void BackgroundTubran::Interrupt() { kill(m_pid, SIGINT); }

void BackgroundTubran::Signal(int signalNumber) { kill(m_pid, signalNumber); }

// Polls ten times a second, so 3 seconds means 30 tries. Both a timeout and death by signal return
// -1; m_endingSignal is set only once the child has ended.
int BackgroundTubran::WaitForEnd(int seconds) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            m_endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(100000);
    }
    return -1;
}

// Can be called while the child runs, and then gives what it has written so far.
std::string BackgroundTubran::Output() const { return ReadHostFile(m_io / "stdout"); }

std::string BackgroundTubran::Errors() const { return ReadHostFile(m_io / "stderr"); }

// Gives one string per JSON line, with the comma-separated fields joined by "|" and "-" for a
// missing one: "a,b" on {"a": 1} gives "1|-". The script runs in "/", so the path must be
// absolute.
std::vector<std::string> FindingsFields(const std::string& path, const std::string& fields) {
    std::string script = "import json,sys\n"
                         "for line in open(sys.argv[1], encoding='utf-8'):\n"
                         "    o = json.loads(line)\n"
                         "    print('|'.join(str(o.get(f, '-')) for f in sys.argv[2].split(',')))\n";
    TubranRun parsed = RunCommand({"python3", "-c", script, path, fields}, "/");
    EXPECT_EQ(parsed.TubranRunExitCode, 0) << parsed.TubranRunErrors;
    return LogLines(parsed.TubranRunOutput);
}
