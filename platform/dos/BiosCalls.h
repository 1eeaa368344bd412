#pragma once
// The few BIOS services of the console and the ports of the speaker.  The
// console uses the BIOS, not DOS, for its keys: the critical-error prompt
// reads keys from inside a DOS call, where DOS must not be entered again.

#include <stdint.h>

struct BiosRegisters {
    uint16_t Ax;
    uint16_t Bx;
    uint16_t Cx;
    uint16_t Dx;
};

// Interrupt 10h.  Some video BIOSes use SI and DI without keeping them.
inline void CallVideoBios(BiosRegisters& registers) {
    asm volatile("int $0x10"
                 : "+a"(registers.Ax), "+b"(registers.Bx), "+c"(registers.Cx), "+d"(registers.Dx)
                 :
                 : "memory", "esi", "edi");
}

// Interrupt 16h function 01h: the key waiting in the buffer, left there.
[[nodiscard]] inline bool PeekBiosKey(uint16_t& key) {
    bool bufferEmpty;
    uint16_t answer = 0x0100;
    asm volatile("int $0x16" : "=@ccz"(bufferEmpty), "+a"(answer) : : "memory");
    key = answer;
    return !bufferEmpty;
}

// Interrupt 16h function 00h: waits for a key and takes it; AL the
// character, AH the scan code.
[[nodiscard]] inline uint16_t TakeBiosKey() {
    uint16_t key = 0x0000;
    asm volatile("int $0x16" : "+a"(key) : : "memory");
    return key;
}

// Interrupt 15h function 86h: waits CX:DX microseconds; false where the
// BIOS does not offer it (or another wait is running).
[[nodiscard]] inline bool WaitWithBios(uint32_t microseconds) {
    bool failed;
    uint16_t function = 0x8600;
    asm volatile("int $0x15"
                 : "=@ccc"(failed), "+a"(function)
                 : "c"(static_cast<uint16_t>(microseconds >> 16)), "d"(static_cast<uint16_t>(microseconds))
                 : "memory");
    return !failed;
}

[[nodiscard]] inline uint8_t ReadPort(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void WritePort(uint16_t port, uint8_t value) { asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port)); }
