/*
 * Links the three fakes by pointer and remembers which FakePlatform was installed last, so that
 * only that one clears the core's platform when destroyed.
 */
#include "tests/fake/FakePlatform.h"

#include "platform/Platform.h"

namespace {
// The FakePlatform whose parts InstallPlatform was last given.
FakePlatform* s_installedPlatform = nullptr;
}  // namespace

FakePlatform::FakePlatform() { Wire(); }

FakePlatform::~FakePlatform() {
    // If another FakePlatform was installed since, its pointers must stay.
    if (s_installedPlatform != this) return;
    InstallPlatform(Platform{nullptr, nullptr, nullptr});
    s_installedPlatform = nullptr;
}

void FakePlatform::Wire() {
    m_dos.AttachMemory(&m_memory);
    m_console.AttachDos(&m_dos);
}

void FakePlatform::Install() {
    InstallPlatform(Platform{&m_dos, &m_console, &m_memory});
    s_installedPlatform = this;
}

void FakePlatform::Reset() {
    m_dos.Reset();
    m_console.Reset();
    m_memory.Reset();
    // The parts are reset in place, so the pointers given to InstallPlatform stay valid.
    Wire();
}

FakeRunResult RunProgramUntilEnd(FakePlatform& platform, std::function<void()> body) {
    return platform.Dos().RunUntilEnd(std::move(body));
}
