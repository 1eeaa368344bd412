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
    // `body` as a stage of the scan: the options decoded from `tail` as the
    // run decodes them, the report channel open, the totals zero, and the
    // screen record cleared of what the decoding wrote.
    FakeRunResult RunScanStage(const std::string& tail, std::function<void()> body);
    // ExamineFile of `name` as a stage of the scan.
    FakeRunResult ExamineAsScanStage(const std::string& tail, const std::string& name);

    FakeDos& dos() { return machine.Dos(); }
    FakeConsole& console() { return machine.Screen(); }
    // The rows of the line log and the cursor's row, in UTF-8.
    std::vector<std::string> ScreenLines() const;
    bool ScreenShows(const std::string& utf8Line) const;

    FakePlatform machine;
};

std::vector<uint8_t> Bytes(const std::string& text);
std::string Cp(const std::string& utf8);
