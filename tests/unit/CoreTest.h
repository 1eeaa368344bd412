#pragma once
// A fake machine installed for each test of the core, and the ways to run
// the core on it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake/FakePlatform.h"

class CoreTest : public ::testing::Test {
protected:
    CoreTest() {
        machine.Install();
        machine.Dos().SetProgramPath("C:\\TUBRAN.EXE");
    }

    // The whole program with `tail` as its DOS command tail.
    FakeRunResult RunWithTail(const std::string& tail);
    // Any piece of the core, until it returns or ends the program.
    FakeRunResult Run(std::function<void()> body) { return RunProgramUntilEnd(machine, std::move(body)); }

    FakeDos& dos() { return machine.Dos(); }
    FakeConsole& console() { return machine.Screen(); }
    // The rows of the line log and the cursor's row, in UTF-8.
    std::vector<std::string> ScreenLines() const;
    bool ScreenShows(const std::string& utf8Line) const;

    FakePlatform machine;
};

std::vector<uint8_t> Bytes(const std::string& text);
std::string Cp(const std::string& utf8);
