#pragma once
// DOS error codes as interrupt 21h returns them in AX with the carry set.
// Both builds report every failure with one of these numbers, so the core
// never sees a host error number.

#include <stdint.h>

enum class [[nodiscard]] DosError : uint16_t {
    None = 0,
    InvalidFunction = 1,
    FileNotFound = 2,
    PathNotFound = 3,
    TooManyOpenFiles = 4,
    AccessDenied = 5,
    InvalidHandle = 6,
    InsufficientMemory = 8,
    InvalidAccessCode = 12,
    InvalidDrive = 15,
    NoMoreFiles = 18,
    WriteProtected = 19,
    GeneralFailure = 31,
    SharingViolation = 32,
    FileExists = 80,
    FailedOnInterrupt24 = 83,
    // Not DOS's own: a write that took fewer bytes than asked, as on a full
    // disk.  The number is the one DOS programs traditionally report for it.
    DiskFull = 101,
};

// For the places where the program deliberately does not look at a result.
inline void IgnoreResult(DosError) {}

inline bool Failed(DosError error) { return error != DosError::None; }
