/*
 * Starts programs with posix_spawn and collects their exit code and output through scratch files.
 * A foreground run takes its input from a file and blocks until the child ends, then reads both
 * outputs back whole. A background run gets a pipe as its input instead, so the test can send keys
 * or signals, wait with a time limit and read the outputs so far. Its destructor ends whatever
 * still runs.
 */
#include "tests/support/ProgramRuns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

extern char** environ;

TubranRun RunTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                    const std::string& input) {
    std::vector<std::string> command{TUBRAN_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunCommand(command, workingDirectory, input);
}

TubranRun RunCommand(const std::vector<std::string>& command, const std::string& workingDirectory,
                     const std::string& input) {
    // All three streams are files, not pipes, so the child cannot stall on a full pipe while the
    // parent sits in waitpid.
    ScratchDirectory io;
    WriteHostFile(io / "stdin", input);
    std::string outputPath = io / "stdout";
    std::string errorPath = io / "stderr";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the child in the order added, so the three files are opened before the
    // directory changes.
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    // argv needs writable, null-terminated strings, so it points into this copy, which must stay
    // unchanged until the spawn.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    TubranRun run;
    // When the spawn fails, the caller gets the untouched defaults: exit code -1 and empty
    // outputs. A child killed by a signal also gives -1, but with its outputs filled in.
    if (posix_spawnp(&child, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(child, &status, 0);
    run.TubranRunExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.TubranRunOutput = ReadHostFile(outputPath);
    run.TubranRunErrors = ReadHostFile(errorPath);
    return run;
}

BackgroundTubran::BackgroundTubran(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    // The child must not keep the write end of its own input pipe, or it would never see the end
    // of input after the parent closes its end.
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

// The child is killed and reaped here, before m_io is destroyed and takes the output files'
// directory with it.
BackgroundTubran::~BackgroundTubran() {
    if (m_input >= 0) close(m_input);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// Blocks while the pipe is full; a partial write counts as a failure.
void BackgroundTubran::SendKeys(const std::string& keys) {
    if (write(m_input, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("write to the program failed");
}

void BackgroundTubran::Interrupt() { kill(m_pid, SIGINT); }

void BackgroundTubran::Signal(int signalNumber) { kill(m_pid, signalNumber); }

// Polls ten times a second: 3 seconds give up to 30 polls. Both a timeout and a death by signal
// return -1; after the latter EndingSignal() is not 0.
int BackgroundTubran::WaitForEnd(int seconds) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // The process is reaped and its number may be reused, so the destructor must no longer
            // kill it.
            m_pid = -1;
            m_endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(100000);
    }
    return -1;
}

std::string BackgroundTubran::Output() const { return ReadHostFile(m_io / "stdout"); }

std::string BackgroundTubran::Errors() const { return ReadHostFile(m_io / "stderr"); }
