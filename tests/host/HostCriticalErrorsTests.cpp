/*
 * Checks how host errors become DOS errors and how the critical-error loop acts on the handler's
 * answers. Table tests look at the classification alone; the fixture tests run a scripted
 * operation through RunThroughCriticalErrors with a scripted handler. Each of those compares up to
 * four results: the DOS error returned, the number of times the operation ran, the codes the
 * handler was given, and the ending asked for. The handler's answers and codes live outside the
 * fixture, so they are cleared before each test.
 */
#include "platform/host/HostCriticalErrors.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "tests/support/ScriptedCriticalErrors.h"

namespace {

using HostTest::HandlerAnswers;
using HostTest::HandlerCodes;
using HostTest::ScriptedHandler;

constexpr HostMedium kDiskette = HostMedium::Removable;
constexpr HostMedium kFixedDisk = HostMedium::Fixed;

class CriticalErrorLoop : public ::testing::Test {
protected:
    void SetUp() override {
        HandlerAnswers.clear();
        HandlerCodes.clear();
        TestSeamClearInjectedHostErrors();
    }
    // Cleared here as well as in SetUp, so that injected errors a test leaves unused cannot reach
    // tests outside this fixture.
    void TearDown() override { TestSeamClearInjectedHostErrors(); }

    // An operation that fails with the given host errors, one per try, then succeeds.
    std::function<HostAttempt()> FailingThenSucceeding(std::vector<int> hostErrors) {
        // The list is captured by copy because the parameter is gone when the operation runs; the
        // captured this ties the operation to the fixture's lifetime. With {EIO, ENXIO}, attempts
        // 0 and 1 fail and attempt 2 succeeds, leaving Attempts at 3.
        return [this, hostErrors] {
            size_t attempt = Attempts++;
            if (attempt < hostErrors.size()) return AttemptFailedWithHostError(hostErrors[attempt], DosError::FileNotFound);
            return AttemptSucceeded();
        };
    }
    // Also the index into the error list, so a test that runs a second operation must set it back
    // to 0 first.
    size_t Attempts = 0;
};

struct ClassCase {
    int HostError;
    HostMedium Medium;
    // Needed beside the code, because 0x00 is itself a critical code: EROFS on a diskette and
    // ENOENT both have Code 0 and differ here.
    bool Critical;
    uint8_t Code;
    DosError WithoutHandler;
};

// A read-only file system is a write-protected diskette only under a
// removable drive; the other disk faults are faults on every drive.
TEST(HostErrorClasses, DiskFaultsGetTheCriticalCodesOfDos) {
    const ClassCase cases[] = {
        {EROFS, kDiskette, true, 0x00, DosError::WriteProtected},
        {EROFS, kFixedDisk, false, 0, DosError::None},
        {EIO, kDiskette, true, 0x0C, DosError::GeneralFailure},
        {EIO, kFixedDisk, true, 0x0C, DosError::GeneralFailure},
        {ENXIO, kFixedDisk, true, 0x02, DosError::GeneralFailure},
        {ENOMEDIUM, kDiskette, true, 0x02, DosError::GeneralFailure},
        {ENOMEDIUM, kFixedDisk, true, 0x02, DosError::GeneralFailure},
        {ENOENT, kDiskette, false, 0, DosError::None},
        {EACCES, kDiskette, false, 0, DosError::None},
    };
    for (const ClassCase& testCase : cases) {
        DiskFaultClass fault = ClassifyHostError(testCase.HostError, testCase.Medium);
        EXPECT_EQ(fault.FaultIsCritical, testCase.Critical) << testCase.HostError;
        EXPECT_EQ(fault.FaultCriticalCode, testCase.Code) << testCase.HostError;
        EXPECT_EQ(fault.FaultWithoutHandler, testCase.WithoutHandler) << testCase.HostError;
    }
}

struct PlainCase {
    int HostError;
    DosError Expected;
};

TEST(HostErrorClasses, PlainHostErrorsBecomeDosErrors) {
    // No medium is passed to this conversion, so EROFS is plain access denied here, although the
    // classification makes it critical on a diskette.
    const PlainCase cases[] = {
        {ENOENT, DosError::FileNotFound},   {ELOOP, DosError::FileNotFound},
        {ENOTDIR, DosError::FileNotFound},  {EACCES, DosError::AccessDenied},
        {EEXIST, DosError::AccessDenied},   {EMFILE, DosError::TooManyOpenFiles},
        {ENOMEM, DosError::InsufficientMemory}, {EXDEV, kNotSameDevice},
        {EIO, DosError::GeneralFailure},    {EROFS, DosError::AccessDenied},
    };
    for (const PlainCase& testCase : cases)
        EXPECT_EQ(AttemptFailedWithHostError(testCase.HostError, DosError::FileNotFound).AttemptError, testCase.Expected)
            << testCase.HostError;
}

TEST_F(CriticalErrorLoop, RetryRepeatsTheOperationUntilItSucceeds) {
    HandlerAnswers = {CriticalErrorAction::Retry, CriticalErrorAction::Retry};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO, ENXIO}), kDiskette, &ScriptedHandler, ending),
              DosError::None);
    // Two failed tries, each answered with Retry, and the third that succeeds.
    EXPECT_EQ(Attempts, 3u);
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x0C, 0x02}));
    EXPECT_EQ(ending, FaultEnding::ReturnToCaller);
}

TEST_F(CriticalErrorLoop, FailGivesError83AndDoesNotRepeat) {
    HandlerAnswers = {CriticalErrorAction::Fail};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO}), kDiskette, &ScriptedHandler, ending),
              DosError::FailedOnInterrupt24);
    // A second try would have succeeded, so a count of 1 together with the error shows that none
    // was made.
    EXPECT_EQ(Attempts, 1u);
    EXPECT_EQ(ending, FaultEnding::ReturnToCaller);
}

TEST_F(CriticalErrorLoop, TerminateReturns83AndAsksForTheEndAfterTheCall) {
    HandlerAnswers = {CriticalErrorAction::Terminate};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EROFS}), kDiskette, &ScriptedHandler, ending),
              DosError::FailedOnInterrupt24);
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x00}));
    // Fail returns the same DOS error; only the ending tells the two answers apart.
    EXPECT_EQ(ending, FaultEnding::EndProgramAfterReturn);
}

TEST_F(CriticalErrorLoop, WithoutHandlerDiskFaultsArePlainErrors) {
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EROFS}), kDiskette, nullptr, ending),
              DosError::WriteProtected);
    // Without this the second operation would start at index 1, past its one-element list, and
    // succeed at once.
    Attempts = 0;
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO}), kDiskette, nullptr, ending),
              DosError::GeneralFailure);
    EXPECT_EQ(Attempts, 1u);
}

// A fixed or network drive has no write-protect tab: its read-only file
// system refuses the write as access denied, once, and the handler is never
// asked; the other disk faults still reach it.
TEST_F(CriticalErrorLoop, ReadOnlyFileSystemOfAFixedDriveIsAccessDeniedWithoutTheHandler) {
    // Left unused by the EROFS run, this one answer serves the EIO run below.
    HandlerAnswers = {CriticalErrorAction::Retry};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EROFS}), kFixedDisk, &ScriptedHandler, ending),
              DosError::AccessDenied);
    EXPECT_EQ(Attempts, 1u);
    EXPECT_TRUE(HandlerCodes.empty());
    EXPECT_EQ(ending, FaultEnding::ReturnToCaller);
    Attempts = 0;
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO}), kFixedDisk, &ScriptedHandler, ending),
              DosError::None);
    // Both runs add to the same list, so a single code also confirms that EROFS added none.
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x0C}));
}

TEST_F(CriticalErrorLoop, PlainErrorsNeverReachTheHandler) {
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({ENOENT}), kDiskette, &ScriptedHandler, ending),
              DosError::FileNotFound);
    EXPECT_TRUE(HandlerCodes.empty());
}

TEST_F(CriticalErrorLoop, InjectedErrorsTakeTriesBeforeTheOperationRuns) {
    HandlerAnswers = {CriticalErrorAction::Retry, CriticalErrorAction::Retry};
    TestSeamInjectHostErrors({EIO, ENOMEDIUM});
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({}), kDiskette, &ScriptedHandler, ending), DosError::None);
    // Three tries were made in all, but the two injected errors took the first two without running
    // the operation.
    EXPECT_EQ(Attempts, 1u);
    EXPECT_EQ(HandlerCodes, (std::vector<uint8_t>{0x0C, 0x02}));
}

}  // namespace
