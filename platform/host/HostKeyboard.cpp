#include "platform/host/HostKeyboard.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "base/Cp437.h"
#include "platform/host/HostSignals.h"

static constexpr uint8_t kEscape = 27;
static constexpr uint8_t kControlC = 3;
static constexpr uint8_t kDelete = 127;
static constexpr uint8_t kBackspace = 8;
// The bytes of one key's sequence arrive together; an Esc with nothing after
// it for this long was the Esc key itself.
static constexpr int kSequenceGapMilliseconds = 30;
static constexpr size_t kLongestSequence = 16;

// PC scan codes of the extended keys.
namespace ScanCode {
inline constexpr uint8_t ControlSpace = 0x03;  // Ctrl-@, which the BIOS gives as 0, 03h
inline constexpr uint8_t ShiftTab = 0x0F;
inline constexpr uint8_t F1 = 0x3B;
inline constexpr uint8_t F6 = 0x40;
inline constexpr uint8_t F11 = 0x85;
inline constexpr uint8_t F12 = 0x86;
inline constexpr uint8_t Home = 0x47;
inline constexpr uint8_t Up = 0x48;
inline constexpr uint8_t PageUp = 0x49;
inline constexpr uint8_t Left = 0x4B;
inline constexpr uint8_t Right = 0x4D;
inline constexpr uint8_t End = 0x4F;
inline constexpr uint8_t Down = 0x50;
inline constexpr uint8_t PageDown = 0x51;
inline constexpr uint8_t Insert = 0x52;
inline constexpr uint8_t Delete = 0x53;
}  // namespace ScanCode

// The key named by the last letter of "ESC [ ... letter" or "ESC O letter"
// (xterm, VT100 and their kin); 0 for a letter that names no PC key.
static uint8_t ScanCodeOfFinalLetter(int letter) {
    switch (letter) {
    case 'A': return ScanCode::Up;
    case 'B': return ScanCode::Down;
    case 'C': return ScanCode::Right;
    case 'D': return ScanCode::Left;
    case 'H': return ScanCode::Home;
    case 'F': return ScanCode::End;
    case 'P': return ScanCode::F1;
    case 'Q': return ScanCode::F1 + 1;
    case 'R': return ScanCode::F1 + 2;
    case 'S': return ScanCode::F1 + 3;
    case 'Z': return ScanCode::ShiftTab;
    default: return 0;
    }
}

// The key named by the number of "ESC [ number ~" (VT220 style).
static uint8_t ScanCodeOfTildeNumber(unsigned number) {
    switch (number) {
    case 1: case 7: return ScanCode::Home;
    case 2: return ScanCode::Insert;
    case 3: return ScanCode::Delete;
    case 4: case 8: return ScanCode::End;
    case 5: return ScanCode::PageUp;
    case 6: return ScanCode::PageDown;
    case 11: case 12: case 13: case 14: case 15: return static_cast<uint8_t>(ScanCode::F1 + number - 11);
    case 17: case 18: case 19: case 20: case 21: return static_cast<uint8_t>(ScanCode::F6 + number - 17);
    case 23: return ScanCode::F11;
    case 24: return ScanCode::F12;
    default: return 0;
    }
}

HostKeyboard::HostKeyboard(int fd, KeySource source, std::function<void()> breakKeyPressed,
                           std::function<void()> checkBreakSignal)
    : m_fd(fd),
      m_source(source),
      m_breakKeyPressed(std::move(breakKeyPressed)),
      m_checkBreakSignal(std::move(checkBreakSignal)) {}

uint8_t HostKeyboard::ReadKey() {
    for (;;) {
        if (!m_keys.empty()) {
            uint8_t key = m_keys.front();
            m_keys.pop_front();
            return key;
        }
        if (!DecodeKey(kWaitForever)) return kEscape;  // the input has ended
    }
}

bool HostKeyboard::KeyPressed() {
    for (;;) {
        if (!m_keys.empty()) return true;
        if (!DecodeKey(0)) return false;
    }
}

void HostKeyboard::CollectWaitingInput() {
    if (!m_inputEnded) (void)FillFromInput(0);
}

namespace {
// SIGINT, SIGTERM and SIGHUP held back for the scope's lifetime: one that
// arrives between the test of the flags and the wait for input cannot slip
// through, since ppoll lets it in only while it waits.
class InterruptHeldBack {
public:
    InterruptHeldBack() {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        sigaddset(&interrupt, SIGTERM);
        sigaddset(&interrupt, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &interrupt, &m_previous);
    }
    ~InterruptHeldBack() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    InterruptHeldBack(const InterruptHeldBack&) = delete;
    InterruptHeldBack& operator=(const InterruptHeldBack&) = delete;
    const sigset_t* MaskWhileWaiting() const { return &m_previous; }

private:
    sigset_t m_previous;
};
}  // namespace

HostKeyboard::Arrival HostKeyboard::FillFromInput(int timeoutMilliseconds) {
    for (;;) {
        ssize_t count;
        {
            InterruptHeldBack heldBack;
            if (m_checkBreakSignal) m_checkBreakSignal();
            // A terminating signal that the program may not act on yet (in
            // the middle of a removal) answers every prompt as the end of
            // the input does: the program must not wait for a key.
            if (NotedTerminatingSignal() != 0) {
                m_inputEnded = true;
                return Arrival::Ended;
            }
            pollfd waiting{m_fd, POLLIN, 0};
            timespec timeout{timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000000L};
            int ready = ppoll(&waiting, 1, timeoutMilliseconds < 0 ? nullptr : &timeout, heldBack.MaskWhileWaiting());
            if (ready < 0 && errno == EINTR) continue;  // the break flag is tested again
            if (ready == 0) return Arrival::TimedOut;
            count = ready > 0 ? read(m_fd, m_readBuffer, sizeof m_readBuffer) : -1;
        }
        if (count > 0) {
            AcceptBytes(m_readBuffer, static_cast<size_t>(count));
            return Arrival::Bytes;
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file, a hung-up terminal or a descriptor that cannot be read.
        m_inputEnded = true;
        return Arrival::Ended;
    }
}

void HostKeyboard::AcceptBytes(const uint8_t* bytes, size_t count) {
    if (m_source == KeySource::Terminal) {
        for (size_t index = 0; index < count; ++index) {
            if (bytes[index] != kControlC) continue;
            // Ctrl-Break empties the keyboard buffer, typed-ahead keys and all.
            m_input.clear();
            m_keys.clear();
            if (m_breakKeyPressed) m_breakKeyPressed();
            return;
        }
    }
    m_input.insert(m_input.end(), bytes, bytes + count);
}

int HostKeyboard::NextInputByte(int timeoutMilliseconds) {
    while (m_input.empty()) {
        if (m_inputEnded || FillFromInput(timeoutMilliseconds) != Arrival::Bytes) return -1;
    }
    uint8_t byte = m_input.front();
    m_input.pop_front();
    return byte;
}

// Turns the next input into keys; false when no input came in time (or the
// input has ended).  A sequence that names no PC key gives no key.
bool HostKeyboard::DecodeKey(int timeoutMilliseconds) {
    int byte = NextInputByte(timeoutMilliseconds);
    if (byte < 0) return false;
    if (m_source == KeySource::Stream) {
        m_keys.push_back(static_cast<uint8_t>(byte));
        return true;
    }
    if (byte == kEscape)
        DecodeEscape();
    else if (byte == kDelete)
        m_keys.push_back(kBackspace);  // the Backspace key of most terminals
    else if (byte == 0)
        PushExtendedKey(ScanCode::ControlSpace);
    else if (byte >= 0x80)
        DecodeUtf8(static_cast<uint8_t>(byte));
    else
        m_keys.push_back(static_cast<uint8_t>(byte));
    return true;
}

void HostKeyboard::DecodeEscape() {
    int next = NextInputByte(kSequenceGapMilliseconds);
    if (next == '[') {
        DecodeControlSequence();
    } else if (next == 'O') {
        DecodeShiftThree();
    } else {
        // The Esc key alone, or Esc typed just before another key.
        m_keys.push_back(kEscape);
        if (next >= 0) m_input.push_front(static_cast<uint8_t>(next));
    }
}

// "ESC [ parameters final": the first parameter and the final byte name the
// key; modifier parameters (Shift, Ctrl, Alt) are ignored, the plain key is
// given.  A sequence cut off by the gap is given as the keys typed.
void HostKeyboard::DecodeControlSequence() {
    std::deque<uint8_t> typed{kEscape, '['};
    int byte = NextInputByte(kSequenceGapMilliseconds);
    if (byte == '[') {
        // The Linux console's F1 to F5: "ESC [ [ A" to "ESC [ [ E".
        int letter = NextInputByte(kSequenceGapMilliseconds);
        if (letter >= 'A' && letter <= 'E') PushExtendedKey(static_cast<uint8_t>(ScanCode::F1 + letter - 'A'));
        return;
    }
    unsigned firstNumber = 0;
    bool inFirstParameter = true;
    while (byte >= 0x20 && byte <= 0x3F) {
        typed.push_back(static_cast<uint8_t>(byte));
        if (byte >= '0' && byte <= '9' && inFirstParameter && firstNumber < 1000)
            firstNumber = firstNumber * 10 + static_cast<unsigned>(byte - '0');
        else
            inFirstParameter = false;
        if (typed.size() > kLongestSequence) return;  // not a key's sequence
        byte = NextInputByte(kSequenceGapMilliseconds);
    }
    if (byte < 0) {
        PushKeysOf(typed);
        return;
    }
    uint8_t scanCode = byte == '~' ? ScanCodeOfTildeNumber(firstNumber) : ScanCodeOfFinalLetter(byte);
    if (scanCode != 0) PushExtendedKey(scanCode);
}

// "ESC O letter": the cursor and F1-F4 keys in the terminal's application mode.
void HostKeyboard::DecodeShiftThree() {
    int letter = NextInputByte(kSequenceGapMilliseconds);
    if (letter < 0) {
        PushKeysOf(std::deque<uint8_t>{kEscape, 'O'});
        return;
    }
    uint8_t scanCode = ScanCodeOfFinalLetter(letter);
    if (scanCode != 0) PushExtendedKey(scanCode);
}

// A letter typed on a UTF-8 terminal becomes its CP437 byte, so that the
// Hungarian letters answer as they do on a Hungarian PC keyboard; a character
// the page lacks gives no key.
void HostKeyboard::DecodeUtf8(uint8_t leadByte) {
    int continuations;
    char32_t codePoint;
    if (leadByte >= 0xC2 && leadByte <= 0xDF) {
        continuations = 1;
        codePoint = leadByte & 0x1F;
    } else if (leadByte >= 0xE0 && leadByte <= 0xEF) {
        continuations = 2;
        codePoint = leadByte & 0x0F;
    } else if (leadByte >= 0xF0 && leadByte <= 0xF4) {
        continuations = 3;
        codePoint = leadByte & 0x07;
    } else {
        return;
    }
    for (int index = 0; index < continuations; ++index) {
        int byte = NextInputByte(kSequenceGapMilliseconds);
        if (byte < 0x80 || byte > 0xBF) {
            if (byte >= 0) m_input.push_front(static_cast<uint8_t>(byte));
            return;
        }
        codePoint = (codePoint << 6) | static_cast<char32_t>(byte & 0x3F);
    }
    int character = Cp437ByteOf(codePoint);
    if (character >= 0x80) m_keys.push_back(static_cast<uint8_t>(character));
}

void HostKeyboard::PushExtendedKey(uint8_t scanCode) {
    m_keys.push_back(0);
    m_keys.push_back(scanCode);
}

void HostKeyboard::PushKeysOf(const std::deque<uint8_t>& bytes) {
    m_keys.insert(m_keys.end(), bytes.begin(), bytes.end());
}
