#include "tests/crash/SyscallTracer.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kSyscallStop = SIGTRAP | 0x80;  // with PTRACE_O_TRACESYSGOOD
constexpr size_t kLongestPath = 4096;

// The state of one traced run as the stops come in.
struct TracerRecord {
    pid_t TracerMainThread;
    size_t TracerKillAfter;
    KillCount TracerKillCounting;
    int TracerKillSignal;
    std::function<void(pid_t)> TracerAtWriteOpen;
    long TracerPendingNumber;        // the main thread's call between its entry and exit stops
    bool TracerPendingIsWriteOpen;
    bool TracerPendingIsWatchedWrite;
    TracedWrite TracerPendingWrite;
    TracedRun TracerRun;
};

// Keeps this process, and the program it starts, on the processor it runs
// on now, for the length of one run.  A program that sees one processor
// starts no look-ahead helpers.  And a tracer on the tracee's own processor
// takes each stop by a plain switch, not a wake-up of another processor:
// a traced run takes a fraction of the time so.  Each run takes the
// processor the scheduler has given the tracer, so that tests side by side
// still spread over the machine.
class OneProcessorRun {
public:
    OneProcessorRun() {
        int processor = sched_getcpu();
        if (processor < 0 || sched_getaffinity(0, sizeof m_allowed, &m_allowed) != 0)
            throw std::runtime_error("cannot read the processors this process may use");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("cannot keep the run on one processor");
    }
    ~OneProcessorRun() { sched_setaffinity(0, sizeof m_allowed, &m_allowed); }
    OneProcessorRun(const OneProcessorRun&) = delete;
    OneProcessorRun& operator=(const OneProcessorRun&) = delete;

private:
    cpu_set_t m_allowed;
};

[[noreturn]] void StartTracedChild(const std::string& directory, std::vector<char*>& argv) {
    // Only async-signal-safe calls between fork and exec.
    int nothing = open("/dev/null", O_RDWR);
    if (nothing < 0 || dup2(nothing, 0) < 0 || dup2(nothing, 1) < 0 || dup2(nothing, 2) < 0) _exit(126);
    if (chdir(directory.c_str()) != 0) _exit(126);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    // Stopped here, the tracer sets its options before the program begins.
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
}

std::string ReadTraceeString(pid_t thread, unsigned long long address) {
    std::string text;
    while (text.size() < kLongestPath) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, thread, reinterpret_cast<void*>(address + text.size()), nullptr);
        if (errno != 0) break;
        char bytes[sizeof word];
        std::memcpy(bytes, &word, sizeof word);
        for (char byte : bytes) {
            if (byte == '\0') return text;
            text += byte;
        }
    }
    return text;
}

bool NamesWatchedFile(const std::string& path, const std::string& watched) {
    if (!watched.empty() && watched.back() == '*') {
        std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        return name.compare(0, watched.size() - 1, watched, 0, watched.size() - 1) == 0;
    }
    if (path == watched) return true;
    return path.size() > watched.size() && path.compare(path.size() - watched.size(), watched.size(), watched) == 0 &&
           path[path.size() - watched.size() - 1] == '/';
}

bool IsWriteOpenOf(pid_t thread, const __ptrace_syscall_info& info, const std::string& watched) {
    if (info.entry.nr != SYS_openat) return false;
    if ((info.entry.args[2] & O_ACCMODE) == O_RDONLY) return false;
    return NamesWatchedFile(ReadTraceeString(thread, info.entry.args[1]), watched);
}

bool IsWriteCall(unsigned long long number) {
    return number == SYS_write || number == SYS_pwrite64 || number == SYS_writev || number == SYS_pwritev ||
           number == SYS_pwritev2;
}

// At the entry of a write the descriptor still names the file the write
// goes to: the call cannot change the descriptor table.
bool IsWatchedWrite(pid_t thread, const __ptrace_syscall_info& info, const std::string& watched) {
    if (!IsWriteCall(info.entry.nr)) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(thread),
                  static_cast<unsigned long long>(info.entry.args[0]));
    char target[kLongestPath];
    ssize_t length = readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return false;
    return NamesWatchedFile(std::string(target, static_cast<size_t>(length)), watched);
}

TracedWrite PendingWriteOf(const __ptrace_syscall_info& info) {
    TracedWrite write{};
    write.TracedWriteNumber = static_cast<long>(info.entry.nr);
    if (info.entry.nr == SYS_write || info.entry.nr == SYS_pwrite64) write.TracedWriteLength = info.entry.args[2];
    if (info.entry.nr == SYS_pwrite64) write.TracedWriteOffset = info.entry.args[3];
    return write;
}

// At a syscall stop of the main thread: notes the call at its entry and
// counts it at its exit.  True when the program is to be killed now.
bool TakeSyscallStop(TracerRecord& tracer, const std::string& watched) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tracer.TracerMainThread, sizeof info, &info) <= 0) {
        // A run whose calls cannot be told apart counts for nothing.
        tracer.TracerRun.TracedRunLost = true;
        return true;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        tracer.TracerPendingNumber = static_cast<long>(info.entry.nr);
        tracer.TracerPendingIsWriteOpen = IsWriteOpenOf(tracer.TracerMainThread, info, watched);
        if (tracer.TracerPendingIsWriteOpen && tracer.TracerAtWriteOpen) {
            std::function<void(pid_t)> action = std::move(tracer.TracerAtWriteOpen);
            tracer.TracerAtWriteOpen = nullptr;
            action(tracer.TracerMainThread);
        }
        tracer.TracerPendingIsWatchedWrite = IsWatchedWrite(tracer.TracerMainThread, info, watched);
        if (tracer.TracerPendingIsWatchedWrite) tracer.TracerPendingWrite = PendingWriteOf(info);
        return false;
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT || tracer.TracerPendingNumber == SYS_futex) return false;
    TracedRun& run = tracer.TracerRun;
    run.TracedRunSyscalls.push_back(tracer.TracerPendingNumber);
    if (tracer.TracerPendingIsWriteOpen && run.TracedRunWriteOpen == 0 && !info.exit.is_error)
        run.TracedRunWriteOpen = run.TracedRunSyscalls.size();
    tracer.TracerPendingIsWriteOpen = false;
    bool watchedWrite = tracer.TracerPendingIsWatchedWrite && !info.exit.is_error;
    tracer.TracerPendingIsWatchedWrite = false;
    if (watchedWrite) {
        tracer.TracerPendingWrite.TracedWriteCall = run.TracedRunSyscalls.size();
        run.TracedRunWatchedWrites.push_back(tracer.TracerPendingWrite);
    }
    if (tracer.TracerKillCounting == KillCount::WritesToWatchedFile)
        return watchedWrite && run.TracedRunWatchedWrites.size() == tracer.TracerKillAfter;
    return run.TracedRunSyscalls.size() == tracer.TracerKillAfter;
}

// The signal to pass on when a stopped thread resumes: none for the stops
// the tracer itself causes (syscall stops, events, a new thread's first
// SIGSTOP), the signal itself otherwise.
int SignalToDeliver(int status) {
    int signal = WSTOPSIG(status);
    if (signal == kSyscallStop || (status >> 16) != 0 || signal == SIGSTOP) return 0;
    return signal;
}

void FollowUntilEnd(TracerRecord& tracer, const std::string& watched) {
    for (;;) {
        int status = 0;
        pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0 && errno == EINTR) continue;
        if (thread < 0) return;  // every thread reaped
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (thread == tracer.TracerMainThread && WIFEXITED(status))
                tracer.TracerRun.TracedRunExitCode = WEXITSTATUS(status);
            if (thread == tracer.TracerMainThread && WIFSIGNALED(status) &&
                (!tracer.TracerRun.TracedRunKilled || tracer.TracerKillSignal != SIGKILL))
                tracer.TracerRun.TracedRunEndingSignal = WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status) || tracer.TracerRun.TracedRunLost) continue;
        bool signalled = tracer.TracerRun.TracedRunKilled;
        if (signalled && tracer.TracerKillSignal == SIGKILL) continue;
        if (signalled) {
            // Signalled with one it may act on: it runs on, its signals
            // delivered, to its end.
            ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(SignalToDeliver(status))));
            continue;
        }
        if (thread == tracer.TracerMainThread && WSTOPSIG(status) == kSyscallStop && TakeSyscallStop(tracer, watched)) {
            // Stopped at the exit of the call: the kill lands before the
            // program runs one more instruction.
            kill(tracer.TracerMainThread, tracer.TracerKillSignal);
            tracer.TracerRun.TracedRunKilled = !tracer.TracerRun.TracedRunLost;
            if (tracer.TracerKillSignal != SIGKILL && tracer.TracerRun.TracedRunKilled)
                ptrace(PTRACE_CONT, thread, nullptr, nullptr);
            continue;
        }
        // Other threads (none start on one processor) run on without
        // syscall stops: they are not counted.
        auto request = thread == tracer.TracerMainThread ? PTRACE_SYSCALL : PTRACE_CONT;
        ptrace(request, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(SignalToDeliver(status))));
    }
}

}  // namespace

TracedRun RunTraced(const TracedCommand& command, size_t killAfter, KillCount counting) {
    std::vector<std::string> words = command.TracedCommandWords;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    OneProcessorRun oneProcessor;
    TracerRecord tracer{};
    tracer.TracerKillAfter = killAfter;
    tracer.TracerKillCounting = counting;
    tracer.TracerKillSignal = command.TracedCommandKillSignal;
    tracer.TracerAtWriteOpen = command.TracedCommandAtWriteOpen;
    tracer.TracerPendingNumber = -1;
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) StartTracedChild(command.TracedCommandDirectory, argv);
    tracer.TracerMainThread = child;

    int status = 0;
    // A child that could not be traced has ended already.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return tracer.TracerRun;
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return tracer.TracerRun;
    }
    tracer.TracerRun.TracedRunStarted = true;
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    FollowUntilEnd(tracer, command.TracedCommandWatchedName);
    return tracer.TracerRun;
}

std::string SyscallName(long number) {
    struct NamedSyscall {
        long NamedSyscallNumber;
        const char* NamedSyscallName;
    };
    static const NamedSyscall kNames[] = {
        {SYS_openat, "openat"},       {SYS_close, "close"},         {SYS_read, "read"},
        {SYS_write, "write"},         {SYS_pread64, "pread64"},     {SYS_pwrite64, "pwrite64"},
        {SYS_lseek, "lseek"},         {SYS_ftruncate, "ftruncate"}, {SYS_newfstatat, "newfstatat"},
        {SYS_fstat, "fstat"},         {SYS_utimensat, "utimensat"}, {SYS_fchmod, "fchmod"},
        {SYS_fchmodat, "fchmodat"},   {SYS_fsetxattr, "fsetxattr"}, {SYS_setxattr, "setxattr"},
        {SYS_lsetxattr, "lsetxattr"}, {SYS_fgetxattr, "fgetxattr"}, {SYS_getxattr, "getxattr"},
        {SYS_getdents64, "getdents64"}, {SYS_fcntl, "fcntl"},       {SYS_execve, "execve"},
        {SYS_fsync, "fsync"},         {SYS_fdatasync, "fdatasync"}, {SYS_renameat, "renameat"},   {SYS_renameat2, "renameat2"},   {SYS_rename, "rename"},
        {SYS_rt_sigaction, "rt_sigaction"}, {SYS_rt_sigprocmask, "rt_sigprocmask"},
    };
    for (const NamedSyscall& named : kNames)
        if (named.NamedSyscallNumber == number) return named.NamedSyscallName;
    return "syscall " + std::to_string(number);
}
