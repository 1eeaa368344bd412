#include "platform/host/HostCriticalErrors.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

namespace {

std::deque<CriticalErrorAction> ScriptedAnswers;
std::vector<uint8_t> CodesSeen;

CriticalErrorAction ScriptedHandler(uint8_t code) {
    CodesSeen.push_back(code);
    CriticalErrorAction answer = ScriptedAnswers.front();
    ScriptedAnswers.pop_front();
    return answer;
}

class CriticalErrorLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedAnswers.clear();
        CodesSeen.clear();
        TestSeamClearInjectedHostErrors();
    }
    void TearDown() override { TestSeamClearInjectedHostErrors(); }

    // An operation that fails with the given host errors, one per try, then succeeds.
    std::function<HostAttempt()> FailingThenSucceeding(std::vector<int> hostErrors) {
        return [this, hostErrors] {
            size_t attempt = Attempts++;
            if (attempt < hostErrors.size()) return AttemptFailedWithHostError(hostErrors[attempt], DosError::FileNotFound);
            return AttemptSucceeded();
        };
    }
    size_t Attempts = 0;
};

struct ClassCase {
    int HostError;
    bool Critical;
    uint8_t Code;
    DosError WithoutHandler;
};

TEST(HostErrorClasses, DiskFaultsGetTheCriticalCodesOfDos) {
    const ClassCase cases[] = {
        {EROFS, true, 0x00, DosError::WriteProtected},
        {EIO, true, 0x0C, DosError::GeneralFailure},
        {ENXIO, true, 0x02, DosError::GeneralFailure},
        {ENOMEDIUM, true, 0x02, DosError::GeneralFailure},
        {ENOENT, false, 0, DosError::None},
        {EACCES, false, 0, DosError::None},
    };
    for (const ClassCase& testCase : cases) {
        DiskFaultClass fault = ClassifyHostError(testCase.HostError);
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
    const PlainCase cases[] = {
        {ENOENT, DosError::FileNotFound},   {ELOOP, DosError::FileNotFound},
        {ENOTDIR, DosError::FileNotFound},  {EACCES, DosError::AccessDenied},
        {EEXIST, DosError::AccessDenied},   {EMFILE, DosError::TooManyOpenFiles},
        {ENOMEM, DosError::InsufficientMemory}, {EXDEV, kNotSameDevice},
        {EIO, DosError::GeneralFailure},    {EROFS, DosError::WriteProtected},
    };
    for (const PlainCase& testCase : cases)
        EXPECT_EQ(AttemptFailedWithHostError(testCase.HostError, DosError::FileNotFound).AttemptError, testCase.Expected)
            << testCase.HostError;
}

TEST_F(CriticalErrorLoop, RetryRepeatsTheOperationUntilItSucceeds) {
    ScriptedAnswers = {CriticalErrorAction::Retry, CriticalErrorAction::Retry};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO, ENXIO}), &ScriptedHandler, ending), DosError::None);
    EXPECT_EQ(Attempts, 3u);
    EXPECT_EQ(CodesSeen, (std::vector<uint8_t>{0x0C, 0x02}));
    EXPECT_EQ(ending, FaultEnding::ReturnToCaller);
}

TEST_F(CriticalErrorLoop, FailGivesError83AndDoesNotRepeat) {
    ScriptedAnswers = {CriticalErrorAction::Fail};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO}), &ScriptedHandler, ending),
              DosError::FailedOnInterrupt24);
    EXPECT_EQ(Attempts, 1u);
    EXPECT_EQ(ending, FaultEnding::ReturnToCaller);
}

TEST_F(CriticalErrorLoop, TerminateReturns83AndAsksForTheEndAfterTheCall) {
    ScriptedAnswers = {CriticalErrorAction::Terminate};
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EROFS}), &ScriptedHandler, ending),
              DosError::FailedOnInterrupt24);
    EXPECT_EQ(CodesSeen, (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(ending, FaultEnding::EndProgramAfterReturn);
}

TEST_F(CriticalErrorLoop, WithoutHandlerDiskFaultsArePlainErrors) {
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EROFS}), nullptr, ending), DosError::WriteProtected);
    Attempts = 0;
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({EIO}), nullptr, ending), DosError::GeneralFailure);
    EXPECT_EQ(Attempts, 1u);
}

TEST_F(CriticalErrorLoop, PlainErrorsNeverReachTheHandler) {
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({ENOENT}), &ScriptedHandler, ending),
              DosError::FileNotFound);
    EXPECT_TRUE(CodesSeen.empty());
}

TEST_F(CriticalErrorLoop, InjectedErrorsTakeTriesBeforeTheOperationRuns) {
    ScriptedAnswers = {CriticalErrorAction::Retry, CriticalErrorAction::Retry};
    TestSeamInjectHostErrors({EIO, ENOMEDIUM});
    FaultEnding ending{};
    EXPECT_EQ(RunThroughCriticalErrors(FailingThenSucceeding({}), &ScriptedHandler, ending), DosError::None);
    EXPECT_EQ(Attempts, 1u);
    EXPECT_EQ(CodesSeen, (std::vector<uint8_t>{0x0C, 0x02}));
}

}  // namespace
