#pragma once
// A critical-error handler that answers from a script, for the tests of
// what the host's DOS services do when a disk fails: the answers are given
// in turn (Fail once they run out), and the error codes it was called with
// are kept.  DOS calls its handler through a plain routine, so the script
// is the test program's, cleared by each test before it runs.

#include <stdint.h>

#include <deque>
#include <vector>

#include "platform/Platform.h"

namespace HostTest {

inline std::deque<CriticalErrorAction> HandlerAnswers;
inline std::vector<uint8_t> HandlerCodes;

inline CriticalErrorAction ScriptedHandler(uint8_t code) {
    HandlerCodes.push_back(code);
    CriticalErrorAction answer = HandlerAnswers.empty() ? CriticalErrorAction::Fail : HandlerAnswers.front();
    if (!HandlerAnswers.empty()) HandlerAnswers.pop_front();
    return answer;
}

}  // namespace HostTest
