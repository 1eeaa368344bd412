#include "platform/host/HostQuietLog.h"

#include <utility>

#include "platform/host/HostNames.h"

namespace {

// What the screen holds at most: older lines are of nothing an event can
// still claim.
constexpr size_t kHeldLineLimit = 25;

bool BeginsWith(const std::string& line, const std::string& name) {
    return !name.empty() && line.compare(0, name.size(), name) == 0;
}

bool IsAboutAFile(ScanEventType kind) {
    switch (kind) {
    case ScanEventType::Infection:
    case ScanEventType::Suspicious:
    case ScanEventType::SampleCopy:
    case ScanEventType::Note:
    case ScanEventType::Incomplete:
        return true;
    case ScanEventType::MemoryInfection:
    case ScanEventType::BaitResult:
    case ScanEventType::Totals:
    case ScanEventType::NotEntered:
        break;
    }
    return false;
}

void AppendLine(std::string& out, const std::string& line) {
    out += line;
    out += '\n';
}

}  // namespace

// The line awaited is claimed when it is the file's own row: the event came
// while it was being written.
void HostQuietLog::TakeEndedLine(std::string line, std::string& out) {
    std::string awaited = std::move(m_awaitedFile);
    m_awaitedFile.clear();
    if (BeginsWith(line, awaited)) {
        m_held.clear();
        m_lastClaimedFile = std::move(awaited);
        AppendLine(out, line);
        return;
    }
    m_held.push_back(std::move(line));
    if (m_held.size() > kHeldLineLimit) m_held.pop_front();
}

void HostQuietLog::FollowScanEvent(const ScanEvent& event, std::string& out) {
    if (event.ScanEventKind == ScanEventType::Totals) {
        ClaimNewestLine(out);
        return;
    }
    if (!IsAboutAFile(event.ScanEventKind)) return;
    ClaimLinesOfFile(Cp437ToUtf8(std::string(reinterpret_cast<const char*>(event.ScanEventFile.Data),
                                             event.ScanEventFile.Length)),
                     out);
}

void HostQuietLog::ReleaseHeldLines(std::string& out) { ClaimFrom(0, out); }

// The newest row that begins with the name is where the file's running
// name stood: every line after it is the file's too.
void HostQuietLog::ClaimLinesOfFile(const std::string& name, std::string& out) {
    for (size_t index = m_held.size(); index > 0; --index) {
        if (!BeginsWith(m_held[index - 1], name)) continue;
        ClaimFrom(index - 1, out);
        m_lastClaimedFile = name;
        return;
    }
    if (name == m_lastClaimedFile && !m_held.empty()) {
        ClaimFrom(0, out);
        return;
    }
    m_awaitedFile = name;
}

void HostQuietLog::ClaimNewestLine(std::string& out) {
    if (m_held.empty()) return;
    ClaimFrom(m_held.size() - 1, out);
    m_lastClaimedFile.clear();
}

// The lines before `first` are left out for good.
void HostQuietLog::ClaimFrom(size_t first, std::string& out) {
    for (size_t index = first; index < m_held.size(); ++index) AppendLine(out, m_held[index]);
    m_held.clear();
}
