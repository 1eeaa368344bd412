#pragma once
// An environment variable set (or removed) for a test's scope and put back
// as it was found, removed again when it was absent.

#include <stdlib.h>

#include <optional>
#include <string>

namespace HostTest {

class ScopedEnvironmentVariable {
public:
    // value nullptr: the variable is removed for the scope.
    ScopedEnvironmentVariable(const char* name, const char* value) : m_name(name) {
        if (const char* found = getenv(name)) m_found = found;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironmentVariable() {
        if (m_found)
            setenv(m_name.c_str(), m_found->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_found;
};

}  // namespace HostTest
