#pragma once
// One fake machine for a unit test: a FakeDos, a FakeConsole and a
// FakeMemory, wired together (Ctrl-Break on the console ends the program
// through the DOS, the DOS reads interrupt vectors from the memory) and
// installed as the core's platform.

#include <functional>

#include "tests/fake/FakeConsole.h"
#include "tests/fake/FakeDos.h"
#include "tests/fake/FakeMemory.h"

class FakePlatform {
public:
    FakePlatform();
    // Uninstalls itself if it is the installed platform, so that a later
    // stray call of the core fails at once instead of using freed fakes.
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Makes these fakes what Dos(), Screen() and Memory() of the core return.
    void Install();
    // A fresh machine again; installed stays installed.
    void Reset();

    [[nodiscard]] FakeDos& Dos() { return m_dos; }
    [[nodiscard]] FakeConsole& Screen() { return m_console; }
    [[nodiscard]] FakeMemory& Memory() { return m_memory; }
    [[nodiscard]] const FakeDos& Dos() const { return m_dos; }
    [[nodiscard]] const FakeConsole& Screen() const { return m_console; }
    [[nodiscard]] const FakeMemory& Memory() const { return m_memory; }

private:
    void Wire();

    FakeDos m_dos;
    FakeConsole m_console;
    FakeMemory m_memory;
};

// Runs `body` (normally the core's main routine) on the platform until it
// returns or the program ends, and tells which.  The platform must be
// installed if the body reaches it through the core's accessors.
[[nodiscard]] FakeRunResult RunProgramUntilEnd(FakePlatform& platform, std::function<void()> body);
