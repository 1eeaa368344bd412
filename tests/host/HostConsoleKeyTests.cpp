// Keys of the host console: the bytes of a pipe, the raw keys of a terminal
// (a pseudo-terminal here), Ctrl-C as Ctrl-Break, and the terminal settings
// put back at the end.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/HostConsole.h"
#include "platform/host/HostCriticalErrors.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace {

// Feeds HostConsole through real descriptors, a pipe or a pseudo-terminal, and compares the keys,
// screen cells and terminal settings that result. Tests write bytes to the far end, wait until
// they have arrived, and then call ReadKey, KeyPressed or Write. A break is made visible by a
// callback that throws this type, so a test can tell which console call noticed it and that the
// next call no longer does. The settings tests take a snapshot before the console starts and
// compare it after Finish or destruction.
struct BreakNoticed {};

// Throwing carries control out of the console call that noticed the break, so that call gives no
// key and finishes no write.
void ThrowBreakNoticed() { throw BreakNoticed{}; }

void WriteAll(int fd, std::string_view bytes) {
    // A short write fails too. ASSERT leaves only this helper, so the calling test runs on after a
    // failure.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Waits until the bytes written to one end can be read at the other.
void WaitUntilReadable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    // 1 means that the one descriptor is ready; 0 would mean that two seconds passed with nothing
    // to read.
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(m_ends), 0); }
    ~Pipe() {
        CloseWriteEnd();
        close(m_ends[0]);
    }
    int ReadEnd() const { return m_ends[0]; }
    int WriteEnd() const { return m_ends[1]; }
    // Closing gives the reader its end of input. The -1 keeps the destructor from closing the same
    // number again, which by then could belong to another descriptor.
    void CloseWriteEnd() {
        if (m_ends[1] >= 0) close(m_ends[1]);
        m_ends[1] = -1;
    }

private:
    int m_ends[2] = {-1, -1};
};

class PseudoTerminal {
public:
    PseudoTerminal() { EXPECT_EQ(openpty(&m_master, &m_slave, nullptr, nullptr, nullptr), 0); }
    ~PseudoTerminal() {
        close(m_slave);
        close(m_master);
    }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }

private:
    int m_master = -1, m_slave = -1;
};

// Takes a fixed count because a pipe at its end goes on giving Esc, so there is no last key to
// stop at.
std::vector<uint8_t> ReadKeys(HostConsole& console, size_t count) {
    std::vector<uint8_t> keys;
    for (size_t index = 0; index < count; ++index) keys.push_back(console.ReadKey());
    return keys;
}

// A started console reading a pseudo-terminal, its output going to a pipe.
class TerminalKeyboardConsole {
public:
    explicit TerminalKeyboardConsole(std::function<void()> onBreak = nullptr)
        : m_console(m_terminal.Slave(), m_output.WriteEnd(), HostWaits::Skipped, std::move(onBreak)) {
        // Must come before any Type: a terminal still in line mode would hold back bytes until a
        // newline, and WaitUntilReadable would time out.
        m_console.Start();
    }
    HostConsole& Console() { return m_console; }
    void Type(std::string_view bytes) {
        WriteAll(m_terminal.Master(), bytes);
        WaitUntilReadable(m_terminal.Slave());
    }
    int Keyboard() const { return m_terminal.Slave(); }

private:
    // Declared before the console so that both are still open when the console is destroyed and
    // puts the terminal settings back.
    PseudoTerminal m_terminal;
    Pipe m_output;
    HostConsole m_console;
};

TEST(HostConsoleKeys, PipeGivesItsBytesThenEscForEveryReadAtItsEnd) {
    Pipe keys;
    // The length is given because the third byte is zero; without it the view would end after
    // "i\r".
    WriteAll(keys.WriteEnd(), std::string_view("i\r\x00\x3B\x03\x1B[A", 8));
    keys.CloseWriteEnd();
    Pipe output;
    // The throwing callback is here to show that byte 3 from a pipe does not count as a break.
    HostConsole console(keys.ReadEnd(), output.WriteEnd(), HostWaits::Skipped, ThrowBreakNoticed);
    console.Start();

    EXPECT_TRUE(console.KeyPressed());
    // From a pipe, 3 is just a byte and an escape sequence is just bytes.
    EXPECT_EQ(ReadKeys(console, 8), (std::vector<uint8_t>{'i', '\r', 0, 0x3B, 3, 27, '[', 'A'}));
    // At the end of the pipe no key is reported as waiting, although ReadKey would return Esc at
    // once.
    EXPECT_FALSE(console.KeyPressed());
    EXPECT_EQ(ReadKeys(console, 3), (std::vector<uint8_t>{27, 27, 27}));
    EXPECT_FALSE(console.KeyPressed());
    console.Finish();
}

TEST(HostConsoleKeys, KeyPressedOnAnOpenEmptyPipeIsFalseWithoutWaiting) {
    Pipe keys;
    Pipe output;
    HostConsole console(keys.ReadEnd(), output.WriteEnd(), HostWaits::Skipped, nullptr);
    console.Start();
    auto before = std::chrono::steady_clock::now();
    // The write end is still open, so this is an empty pipe and not one at its end.
    EXPECT_FALSE(console.KeyPressed());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
    WriteAll(keys.WriteEnd(), "z");
    EXPECT_TRUE(console.KeyPressed());
    EXPECT_EQ(console.ReadKey(), 'z');
    EXPECT_FALSE(console.KeyPressed());
    console.Finish();
}

TEST(HostConsoleKeys, TerminalSequencesBecomeZeroAndThePcScanCode) {
    struct Case {
        const char* Typed;
        std::vector<uint8_t> Keys;
    };
    // Different terminals send different sequences for one key, so F1 appears three times, each
    // giving 0 and 0x3B. An unknown sequence such as Esc [99~ and a character with no counterpart
    // give no key at all, while a two-byte UTF-8 letter gives one byte: C5 91 becomes 0x93. An Esc
    // before a sequence stays a key of its own.
    const Case cases[] = {
        {"\x1BOP", {0, 0x3B}},     {"\x1B[11~", {0, 0x3B}},  {"\x1B[[A", {0, 0x3B}},   {"\x1BOQ", {0, 0x3C}},
        {"\x1BOR", {0, 0x3D}},     {"\x1BOS", {0, 0x3E}},    {"\x1B[15~", {0, 0x3F}},  {"\x1B[[E", {0, 0x3F}},
        {"\x1B[17~", {0, 0x40}},   {"\x1B[18~", {0, 0x41}},  {"\x1B[19~", {0, 0x42}},  {"\x1B[20~", {0, 0x43}},
        {"\x1B[21~", {0, 0x44}},   {"\x1B[23~", {0, 0x85}},  {"\x1B[24~", {0, 0x86}},  {"\x1B[A", {0, 0x48}},
        {"\x1BOA", {0, 0x48}},     {"\x1B[B", {0, 0x50}},    {"\x1B[C", {0, 0x4D}},    {"\x1B[D", {0, 0x4B}},
        {"\x1B[H", {0, 0x47}},     {"\x1B[1~", {0, 0x47}},   {"\x1BOH", {0, 0x47}},    {"\x1B[F", {0, 0x4F}},
        {"\x1B[4~", {0, 0x4F}},    {"\x1B[5~", {0, 0x49}},   {"\x1B[6~", {0, 0x51}},   {"\x1B[2~", {0, 0x52}},
        {"\x1B[3~", {0, 0x53}},    {"\x1B[1;5A", {0, 0x48}}, {"\x1B[Z", {0, 0x0F}},    {"\x1B[99~", {}},
        {"\r", {13}},              {"\x7F", {8}},            {"\xC5\x91", {0x93}},     {"\xC3\xA1", {0xA0}},
        {"\xE2\x82\xAC", {}},      {"\x1B\x1B[A", {27, 0, 0x48}},
    };
    TerminalKeyboardConsole terminal;
    for (const Case& testCase : cases) {
        // A plain key after each sequence shows where its keys end.
        terminal.Type(std::string(testCase.Typed) + "x");
        std::vector<uint8_t> keys;
        // The loop also consumes the x, so the next case starts with no keys left over. No
        // expected key has the value of x.
        for (uint8_t key; (key = terminal.Console().ReadKey()) != 'x';) keys.push_back(key);
        // The + 1 skips the first byte, so a failure message does not send a raw Esc to the
        // terminal showing it.
        EXPECT_EQ(keys, testCase.Keys) << testCase.Typed + 1;
    }
    EXPECT_FALSE(terminal.Console().KeyPressed());
}

TEST(HostConsoleKeys, LoneEscFromTheTerminalIsEscAfterAMoment) {
    TerminalKeyboardConsole terminal;
    terminal.Type("\x1B");
    EXPECT_TRUE(terminal.Console().KeyPressed());
    EXPECT_EQ(terminal.Console().ReadKey(), 27);
    // The second round goes to ReadKey without asking KeyPressed first; either way one Esc comes
    // out, and only one.
    terminal.Type("\x1B");
    EXPECT_EQ(terminal.Console().ReadKey(), 27);
    EXPECT_FALSE(terminal.Console().KeyPressed());
}

TEST(HostConsoleKeys, CtrlCFromTheTerminalIsCtrlBreakAndDropsTypedAheadKeys) {
    TerminalKeyboardConsole terminal(ThrowBreakNoticed);
    terminal.Type("ab\x03");
    // The break wins over the a and b typed before it: ReadKey throws instead of returning a, and
    // both are gone afterwards.
    EXPECT_THROW((void)terminal.Console().ReadKey(), BreakNoticed);
    EXPECT_FALSE(terminal.Console().KeyPressed());
    terminal.Type("z");
    EXPECT_EQ(terminal.Console().ReadKey(), 'z');
    terminal.Type("\x03");
    // KeyPressed notices a break as well, so a program that only polls can still be stopped.
    EXPECT_THROW((void)terminal.Console().KeyPressed(), BreakNoticed);
}

TEST(HostConsoleKeys, CtrlCTypedDuringOutputIsNoticedByTheNextWrite) {
    TerminalKeyboardConsole terminal(ThrowBreakNoticed);
    terminal.Type("\x03");
    EXPECT_THROW(terminal.Console().Write('x'), BreakNoticed);
    // The break was noticed before the x reached the screen.
    EXPECT_EQ(terminal.Console().Cells()[0].ScreenCellCharacter, ' ');
}

// The program is inside the failing call while the critical-error prompt
// waits for its key, and cannot end there: a Ctrl-C typed at the prompt
// lets the prompt read on and is noticed by the first write after the call.
TerminalKeyboardConsole* PromptTerminal = nullptr;

CriticalErrorAction PromptTypedCtrlCThenEnter(uint8_t) {
    PromptTerminal->Type("\x03");
    // The Ctrl-C is taken in here without a throw and does not count as a key.
    EXPECT_FALSE(PromptTerminal->Console().KeyPressed());
    PromptTerminal->Type("\r");
    EXPECT_EQ(PromptTerminal->Console().ReadKey(), '\r');
    return CriticalErrorAction::Retry;
}

TEST(HostConsoleKeys, CtrlCAtTheCriticalErrorPromptIsNoticedOnceTheCallIsBack) {
    TerminalKeyboardConsole terminal(ThrowBreakNoticed);
    // The handler is a plain function that gets only an error code, so it reaches the console
    // through this pointer, which must be set before the call and is cleared at the end.
    PromptTerminal = &terminal;
    TestSeamInjectHostErrors({EIO});
    int tries = 0;
    FaultEnding ending = FaultEnding::ReturnToCaller;
    DosError error = RunThroughCriticalErrors(
        [&] {
            ++tries;
            return AttemptSucceeded();
        },
        HostMedium::Fixed, &PromptTypedCtrlCThenEnter, ending);
    EXPECT_EQ(error, DosError::None);
    // One and not two: the injected EIO stands in for the first try, so the body runs only after
    // the handler answers Retry.
    EXPECT_EQ(tries, 1);
    EXPECT_FALSE(HandlingCriticalError());
    EXPECT_THROW(terminal.Console().Write('x'), BreakNoticed);
    terminal.Console().Write('y');  // noticed once
    PromptTerminal = nullptr;
}

TEST(HostConsoleKeys, InterruptSignalIsNoticedByTheNextWriteOrKeyRead) {
    Pipe keys;
    WriteAll(keys.WriteEnd(), "k");
    Pipe output;
    HostConsole console(keys.ReadEnd(), output.WriteEnd(), HostWaits::Skipped, ThrowBreakNoticed);
    console.Start();
    // raise returns only after the signal handler has run in this thread, so the break is already
    // pending when Write is called.
    raise(SIGINT);
    EXPECT_THROW(console.Write('x'), BreakNoticed);
    console.Write('y');  // noticed once
    raise(SIGINT);
    EXPECT_THROW((void)console.ReadKey(), BreakNoticed);
    // A break by signal leaves the waiting k in place, unlike Ctrl-C typed at the terminal, which
    // drops typed-ahead keys.
    EXPECT_EQ(console.ReadKey(), 'k');
    console.Finish();
    EXPECT_EQ(console.Cells()[0].ScreenCellCharacter, 'y');
}

TEST(HostConsoleKeys, InterruptSignalWakesAWaitForAKey) {
    Pipe keys;
    Pipe output;
    HostConsole console(keys.ReadEnd(), output.WriteEnd(), HostWaits::Skipped, ThrowBreakNoticed);
    console.Start();
    pthread_t reader = pthread_self();
    std::thread interrupter([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Sent to the reading thread itself, since a signal to the whole process could be taken by
        // this one and leave the wait undisturbed. The sleep gives ReadKey time to start waiting
        // on the empty pipe.
        pthread_kill(reader, SIGINT);
    });
    EXPECT_THROW((void)console.ReadKey(), BreakNoticed);
    // Has to be reached whether or not the break came, because destroying a thread not yet joined
    // ends the process.
    interrupter.join();
    console.Finish();
}

// Compares field by field, since comparing the raw structures would also take in any padding. Line
// speeds are left out.
bool SameSettings(const termios& left, const termios& right) {
    return left.c_iflag == right.c_iflag && left.c_oflag == right.c_oflag && left.c_cflag == right.c_cflag &&
           left.c_lflag == right.c_lflag && memcmp(left.c_cc, right.c_cc, sizeof left.c_cc) == 0;
}

TEST(HostConsoleTerminalSettings, RawWhileRunningAndExactlyAsFoundAfterFinish) {
    PseudoTerminal terminal;
    termios found{};
    ASSERT_EQ(tcgetattr(terminal.Slave(), &found), 0);
    struct sigaction interruptFound {};
    sigaction(SIGINT, nullptr, &interruptFound);
    {
        // Fixes the terminal type so that the output mode does not depend on where the tests run;
        // it outlives the console declared after it.
        HostTest::ScopedEnvironmentVariable drawingTerminal("TERM", "xterm");
        HostConsole console(terminal.Slave(), terminal.Slave(), HostWaits::Skipped, nullptr);
        EXPECT_EQ(console.OutputMode(), HostOutputMode::Terminal);
        console.Start();
        termios running{};
        ASSERT_EQ(tcgetattr(terminal.Slave(), &running), 0);
        // With ISIG off, Ctrl-C arrives as byte 3 instead of raising a signal.
        EXPECT_EQ(running.c_lflag & (ECHO | ICANON | ISIG), 0u);
        // With ICRNL off, Enter stays 13 and is not turned into 10.
        EXPECT_EQ(running.c_iflag & ICRNL, 0u);
        EXPECT_EQ(running.c_oflag, found.c_oflag);
        console.Finish();
        termios after{};
        ASSERT_EQ(tcgetattr(terminal.Slave(), &after), 0);
        EXPECT_TRUE(SameSettings(after, found));
        // Finish may be called twice, and the destructor follows; the checks after the block show
        // that neither disturbs the restored settings.
        console.Finish();
    }
    termios afterDestruction{};
    ASSERT_EQ(tcgetattr(terminal.Slave(), &afterDestruction), 0);
    EXPECT_TRUE(SameSettings(afterDestruction, found));
    struct sigaction interruptAfter {};
    // A null new action only reads the current one, so this changes nothing.
    sigaction(SIGINT, nullptr, &interruptAfter);
    EXPECT_EQ(interruptAfter.sa_handler, interruptFound.sa_handler);
}

TEST(HostConsoleTerminalSettings, DestroyingAStartedConsoleAlsoPutsTheSettingsBack) {
    PseudoTerminal terminal;
    termios found{};
    ASSERT_EQ(tcgetattr(terminal.Slave(), &found), 0);
    {
        Pipe output;
        HostConsole console(terminal.Slave(), output.WriteEnd(), HostWaits::Skipped, nullptr);
        // Finish is left out on purpose: the end of the block destroys the console, which alone
        // must restore the terminal.
        console.Start();
    }
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.Slave(), &after), 0);
    EXPECT_TRUE(SameSettings(after, found));
}

TEST(HostConsoleWaits, SkippedWaitReturnsAtOnceAndRealWaitSleeps) {
    Pipe output;
    int input = open("/dev/null", O_RDONLY);
    HostConsole skipping(input, output.WriteEnd(), HostWaits::Skipped, nullptr);
    auto before = std::chrono::steady_clock::now();
    skipping.Wait(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));

    HostConsole waiting(input, output.WriteEnd(), HostWaits::Real, nullptr);
    before = std::chrono::steady_clock::now();
    waiting.Wait(60);
    // Only a lower bound, because a busy machine may sleep longer than the 60 ms asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));
    close(input);
}

}  // namespace
