#pragma once
// Host file descriptors owned by the code that opened them: one closed
// when its owner goes, and one shared by several users at once.

#include <unistd.h>

#include <memory>

// A host file descriptor that is closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    [[nodiscard]] int Get() const { return m_fd; }
    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    [[nodiscard]] int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // In line: every handle cleared or moved comes here, and most hold
    // no descriptor by then.
    void Reset(int fd = -1) {
        if (m_fd >= 0) Close(m_fd);
        m_fd = fd;
    }

private:
    static void Close(int fd) { close(fd); }

    int m_fd = -1;
};

// A directory held open by several users at once: the searches, the opened
// path of a drive, the helpers looking at entries.
using SharedFd = std::shared_ptr<const UniqueFd>;
