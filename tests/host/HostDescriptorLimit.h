#pragma once
// A process at its limit on descriptors, for the tests of what the host
// does when an open meets it.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/HostDirectories.h"

namespace HostTest {

// Every descriptor number the process may still open taken but `left`,
// under a limit just above the numbers open now: what an open finds at the
// process's limit.  All are closed, and the limit put back, with the object.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(size_t left) {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &m_before), 0);
        int highest = 0;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        struct rlimit tight = m_before;
        tight.rlim_cur = static_cast<rlim_t>(highest + 40);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (UniqueFd filler(open("/dev/null", O_RDONLY | O_CLOEXEC)); filler.IsOpen();
             filler = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)))
            m_fillers.push_back(std::move(filler));
        EXPECT_EQ(errno, EMFILE);
        m_fillers.resize(m_fillers.size() - std::min(left, m_fillers.size()));
    }
    ~DescriptorsTaken() {
        m_fillers.clear();
        setrlimit(RLIMIT_NOFILE, &m_before);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

    void GiveAllBack() { m_fillers.clear(); }

private:
    struct rlimit m_before {};
    std::vector<UniqueFd> m_fillers;
};

}  // namespace HostTest
