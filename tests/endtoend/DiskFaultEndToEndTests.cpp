// Host disk faults reach the critical-error prompt as DOS disk faults do: a
// drive on a read-only file system is a write-protected disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/endtoend/EndToEnd.h"

namespace {

// Runs tubran with drive C: on a read-only bind mount of `folder`, in a
// mount namespace of its own; nullopt where namespaces are not allowed.
std::optional<TubranRun> RunOnReadOnlyDrive(const std::string& folder, const std::string& words,
                                            const std::string& keys) {
    TubranRun probe = RunCommand({"unshare", "-m", "true"}, folder);
    if (probe.TubranRunExitCode != 0) return std::nullopt;
    std::string script = "mount --bind '" + folder + "' '" + folder + "' && mount -o remount,bind,ro '" + folder +
                         "' '" + folder + "' && exec '" + TUBRAN_BINARY + "' --no-wait --drive C='" + folder +
                         "' -- " + words;
    return RunCommand({"unshare", "-m", "sh", "-c", script}, folder, keys);
}

TEST(DiskFaultEndToEnd, WriteProtectedDiskPromptsAndEscLeavesWith255) {
    ScratchDirectory drive;
    std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), "/REPORT /NOMEM /NOWR", "x\r");
    if (!run) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(run->TubranRunExitCode, 255);
    std::vector<std::string> lines = LogLines(run->TubranRunOutput);
    // "x" is no answer, Enter retries, and at the end of input Esc leaves.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Írásvédett lemez!"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Enter: újabb próba,  Esc: kilépés a programból..."), 2);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Összesen"), std::string::npos);
}

TEST(DiskFaultEndToEnd, BaitOnAWriteProtectedDiskRaisesThePromptFirst) {
    ScratchDirectory drive;
    std::optional<TubranRun> run = RunOnReadOnlyDrive(drive.Path(), "/NOMEM", "");
    if (!run) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(run->TubranRunExitCode, 255);
    std::vector<std::string> lines = LogLines(run->TubranRunOutput);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Írásvédett lemez!"), lines.end());
}

}  // namespace
