// The little the compiler expects from a C and C++ runtime, for a program
// without one: block moves and compares, 64-bit division, and the hooks of
// static objects and virtual destructors.  The program has no heap and
// never returns to a C library, so those hooks do nothing.

#include <stddef.h>
#include <stdint.h>

// The compiler would otherwise turn the loops below into calls to the very
// routines they implement.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

extern "C" {

// DS and ES are both the program's segment, and the direction flag is
// clear, as the compiler keeps it.
void* memcpy(void* destination, const void* source, size_t count) {
    void* start = destination;
    asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
    return start;
}

void* memset(void* destination, int value, size_t count) {
    void* start = destination;
    asm volatile("rep stosb" : "+D"(destination), "+c"(count) : "a"(value) : "memory");
    return start;
}

void* memmove(void* destination, const void* source, size_t count) {
    if (destination <= source || static_cast<const uint8_t*>(source) + count <= destination)
        return memcpy(destination, source, count);
    uint8_t* to = static_cast<uint8_t*>(destination) + count;
    const uint8_t* from = static_cast<const uint8_t*>(source) + count;
    while (count-- != 0) *--to = *--from;
    return destination;
}

int memcmp(const void* left, const void* right, size_t count) {
    const uint8_t* leftBytes = static_cast<const uint8_t*>(left);
    const uint8_t* rightBytes = static_cast<const uint8_t*>(right);
    for (size_t index = 0; index < count; ++index)
        if (leftBytes[index] != rightBytes[index]) return leftBytes[index] - rightBytes[index];
    return 0;
}

size_t strlen(const char* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

}  // extern "C"

namespace {

// Long division one bit at a time: the processor divides 64 bits by 32
// only, and this is rare and short enough not to need more.
uint64_t DivideUnsigned(uint64_t dividend, uint64_t divisor, uint64_t& remainder) {
    uint64_t quotient = 0;
    remainder = 0;
    if (divisor == 0) return ~uint64_t{0};
    for (int bit = 63; bit >= 0; --bit) {
        remainder = remainder << 1 | ((dividend >> bit) & 1);
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= uint64_t{1} << bit;
        }
    }
    return quotient;
}

uint64_t Magnitude(int64_t value) { return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value); }

}  // namespace

extern "C" {

uint64_t __udivdi3(uint64_t dividend, uint64_t divisor) {
    uint64_t remainder;
    return DivideUnsigned(dividend, divisor, remainder);
}

uint64_t __umoddi3(uint64_t dividend, uint64_t divisor) {
    uint64_t remainder;
    (void)DivideUnsigned(dividend, divisor, remainder);
    return remainder;
}

// The quotient is rounded toward zero; the remainder has the dividend's sign.
int64_t __divdi3(int64_t dividend, int64_t divisor) {
    uint64_t remainder;
    uint64_t quotient = DivideUnsigned(Magnitude(dividend), Magnitude(divisor), remainder);
    return (dividend < 0) != (divisor < 0) ? static_cast<int64_t>(0 - quotient) : static_cast<int64_t>(quotient);
}

int64_t __moddi3(int64_t dividend, int64_t divisor) {
    uint64_t remainder;
    (void)DivideUnsigned(Magnitude(dividend), Magnitude(divisor), remainder);
    return dividend < 0 ? static_cast<int64_t>(0 - remainder) : static_cast<int64_t>(remainder);
}

// Static objects register their destructors here; the program ends through
// DOS and never runs them.
void* __dso_handle = nullptr;
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }

// A pure virtual function called through a half-built object: a fault of
// the program itself.  It ends at once with the exit code of a broken run.
[[noreturn]] void __cxa_pure_virtual() {
    asm volatile("int $0x21" : : "a"(0x4CFF));
    __builtin_unreachable();
}

}  // extern "C"

// Virtual destructors name these, but the program has no heap: nothing is
// ever deleted.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
