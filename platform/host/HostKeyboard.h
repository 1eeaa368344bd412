#pragma once
// Keys for the host console, as the PC's BIOS gives them: a character, or 0
// followed by the scan code of an extended key.
//
// From a terminal the bytes are raw: the escape sequences of the arrow,
// editing and function keys become 0 and the key's scan code, a lone Esc
// (nothing following within a moment) is 27, Backspace is 8, typed UTF-8
// letters become their CP437 bytes, and byte 3 (Ctrl-C) is Ctrl-Break.
// From a pipe or file the keys are its bytes, unchanged; at its end every
// read gives Esc, which answers every prompt of the program.

#include <stdint.h>

#include <deque>
#include <functional>

enum class KeySource { Terminal, Stream };

class HostKeyboard {
public:
    // `breakKeyPressed` runs when byte 3 arrives from a terminal (pending keys
    // are dropped first, as DOS drops them on Ctrl-Break); `checkBreakSignal`
    // runs before every wait for input and when a signal wakes one, so that a
    // SIGINT is noticed while the program waits for a key.
    HostKeyboard(int fd, KeySource source, std::function<void()> breakKeyPressed,
                 std::function<void()> checkBreakSignal);

    [[nodiscard]] uint8_t ReadKey();
    [[nodiscard]] bool KeyPressed();
    // Takes in whatever input is waiting, without blocking, so that a
    // Ctrl-C typed during output is noticed.
    void CollectWaitingInput();

private:
    enum class Arrival { Bytes, TimedOut, Ended };
    static constexpr int kWaitForever = -1;

    [[nodiscard]] Arrival FillFromInput(int timeoutMilliseconds);
    void AcceptBytes(const uint8_t* bytes, size_t count);
    [[nodiscard]] int NextInputByte(int timeoutMilliseconds);
    [[nodiscard]] bool DecodeKey(int timeoutMilliseconds);
    void DecodeEscape();
    void DecodeControlSequence();
    void DecodeShiftThree();
    void DecodeUtf8(uint8_t leadByte);
    void PushExtendedKey(uint8_t scanCode);
    void PushKeysOf(const std::deque<uint8_t>& bytes);

    int m_fd;
    KeySource m_source;
    std::function<void()> m_breakKeyPressed;
    std::function<void()> m_checkBreakSignal;
    uint8_t m_readBuffer[256];
    std::deque<uint8_t> m_input;  // bytes read, not yet decoded
    std::deque<uint8_t> m_keys;   // decoded keys, ready for ReadKey
    bool m_inputEnded = false;
};
