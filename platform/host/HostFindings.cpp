#include "platform/host/HostFindings.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/host/HostNames.h"

namespace {

// The length of the valid UTF-8 sequence at `text[at]`, 0 when there is
// none there: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t ValidUtf8SequenceAt(std::string_view text, size_t at) {
    auto byte = [&](size_t index) { return static_cast<uint8_t>(text[index]); };
    uint8_t lead = byte(at);
    // Leads 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong
    // forms, so everything below 0xC2 gets length 0.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // The size test comes before any further byte is read, so a sequence cut off by the end of the
    // text is refused without reading past it.
    if (lead > 0xF4 || length == 0 || at + length > text.size()) return 0;
    for (size_t index = 1; index < length; ++index)
        if ((byte(at + index) & 0xC0) != 0x80) return 0;
    // The second byte alone settles the remaining cases: E0 9F BF would be U+07FF, which fits in
    // two bytes, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000.
    uint8_t second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // a surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // above U+10FFFF
    return length;
}

bool MakeWritesWait(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Until `fd` takes bytes again; false when it cannot be waited for.
bool WaitUntilWritable(int fd) {
    pollfd waited{fd, POLLOUT, 0};
    for (;;) {
        int ready = poll(&waited, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void AppendEscapedControl(std::string& out, uint8_t character) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[character >> 4];
    out += kHex[character & 0x0F];
}

std::string Utf8Of(TextView cp437) {
    return Cp437ToUtf8(std::string(reinterpret_cast<const char*>(cp437.Data), cp437.Length));
}

// A DOS text without the blanks the screen layout gives it.
std::string TrimmedUtf8Of(TextView cp437) {
    std::string text = Utf8Of(cp437);
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    // A non-blank exists here, so the backward search cannot fail. For "  ab " the first is 2 and
    // the last 3, giving a length of 2.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The leading comma means the object must already hold a member. The name is written unescaped, so
// it has to be plain text needing no escapes.
void AppendField(std::string& line, const char* name, std::string_view value) {
    line += ",\"";
    line += name;
    line += "\":";
    AppendJsonString(line, value);
}

void AppendNumberField(std::string& line, const char* name, long long value) {
    line += ",\"";
    line += name;
    line += "\":";
    line += std::to_string(value);
}

const char* ActionName(InfectionAction action) {
    switch (action) {
    case InfectionAction::NotAsked: return "not-asked";
    case InfectionAction::Removed: return "removed";
    case InfectionAction::NotWritten: return "not-written";
    case InfectionAction::LeftAlone: return "left-alone";
    case InfectionAction::HalfDone: return "half-done";
    }
    // Reached only by a value outside the cases above; the line then still gets a valid string.
    return "unknown";
}

const char* BaitOutcomeName(BaitOutcome outcome) {
    switch (outcome) {
    case BaitOutcome::Clean: return "clean";
    case BaitOutcome::Infected: return "infected";
    case BaitOutcome::NotTested: return "not-tested";
    }
    return "unknown";
}

// A stable word for each reason a directory was read only in part.
const char* ReadingGapWord(ReadingGap gap) {
    switch (gap) {
    case ReadingGap::None: return "none";
    case ReadingGap::EntryLimit: return "entry-limit";
    case ReadingGap::DepthLimit: return "depth-limit";
    case ReadingGap::NestingLimit: return "nesting-limit";
    case ReadingGap::WorkBudget: return "work-budget";
    case ReadingGap::Damaged: return "damaged";
    case ReadingGap::MemberTooLarge: return "member-too-large";
    case ReadingGap::TemporarySpace: return "temporary-space";
    }
    return "unknown";
}

// Something infected or suspicious, or a place that could not be read
// whole (what it hides was not looked at): what makes a script's run a
// finding.
bool IsFinding(const ScanEvent& event) {
    switch (event.ScanEventKind) {
    case ScanEventType::Infection:
    case ScanEventType::Suspicious:
    case ScanEventType::MemoryInfection:
    case ScanEventType::Incomplete:
        return true;
    case ScanEventType::BaitResult:
        return event.ScanEventBait == BaitOutcome::Infected;
    case ScanEventType::SampleCopy:
    case ScanEventType::Note:
    case ScanEventType::Totals:
    case ScanEventType::NotEntered:
        break;
    }
    return false;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t at = 0; at < text.size();) {
        // The cast matters where char is signed: without it bytes from 0x80 up would be negative
        // and pass for ASCII.
        uint8_t character = static_cast<uint8_t>(text[at]);
        if (character < 0x80) {
            if (character == '"' || character == '\\') {
                out += '\\';
                out += static_cast<char>(character);
            } else if (character < 0x20 || character == 0x7F) {
                AppendEscapedControl(out, character);
            } else {
                out += static_cast<char>(character);
            }
            ++at;
            continue;
        }
        size_t length = ValidUtf8SequenceAt(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
            // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 gives
            // two U+FFFD and then the letter A.
            ++at;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    out += '"';
}

bool HostFindings::Open(const std::string& path, PlaceFinder placeOf) {
    m_placeOf = std::move(placeOf);
    if (path == "-") {
        m_fd = STDERR_FILENO;
        m_ownsFd = false;
        return true;
    }
    // A FIFO without a reader would hold the open until one came, before
    // the run has begun: opened without waiting, it fails at once (ENXIO).
    // The writes then wait for the reader, as writes to a pipe do.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    m_ownsFd = m_fd >= 0;
    if (m_fd >= 0 && MakeWritesWait(m_fd)) return true;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_ownsFd = false;
    return false;
}

// A file that exists as such has its absolute path; a member of a
// container names the container's file and itself inside it instead.
bool HostFindings::AppendFileFields(std::string& line, TextView dosName, const char* prefix, HostFilePlace& place) {
    std::string name = std::string(prefix) + "dos_name";
    AppendField(line, name.c_str(), Utf8Of(dosName));
    if (!m_placeOf || !m_placeOf(dosName, place)) return false;
    if (std::string(prefix).empty()) AppendField(line, "drive", std::string(1, place.HostFilePlaceDrive));
    AppendField(line, (std::string(prefix) + "path").c_str(), place.HostFilePlaceRelative);
    if (place.HostFilePlaceContainer.empty()) {
        AppendField(line, (std::string(prefix) + "absolute_path").c_str(), place.HostFilePlaceAbsolute);
        return true;
    }
    AppendField(line, (std::string(prefix) + "container").c_str(), place.HostFilePlaceContainer);
    AppendField(line, (std::string(prefix) + "member").c_str(), place.HostFilePlaceMember);
    return true;
}

namespace {

// Not written because nothing here writes the container it is in: a
// script and a person then know to unpack it.
const char* ActionNameAt(InfectionAction action, bool placeKnown, const HostFilePlace& place) {
    if (action == InfectionAction::NotWritten && placeKnown && !place.HostFilePlaceContainer.empty() &&
        !place.HostFilePlaceWritable)
        return "read-only-container";
    return ActionName(action);
}

}  // namespace

void HostFindings::Write(const ScanEvent& event) {
    m_foundAnything = m_foundAnything || IsFinding(event);
    // The totals of the run, and what it could not reach, come once, in
    // the last object.
    if (m_fd < 0 || event.ScanEventKind == ScanEventType::Totals || event.ScanEventKind == ScanEventType::NotEntered)
        return;
    std::string line = "{\"event\":";
    switch (event.ScanEventKind) {
    case ScanEventType::Infection:
    {
        AppendJsonString(line, "infected");
        HostFilePlace place;
        bool placeKnown = AppendFileFields(line, event.ScanEventFile, "", place);
        AppendField(line, "virus", Utf8Of(event.ScanEventText));
        AppendField(line, "action", ActionNameAt(event.ScanEventAction, placeKnown, place));
        line += event.ScanEventStampsKept ? ",\"stamps_kept\":true" : ",\"stamps_kept\":false";
        break;
    }
    case ScanEventType::Suspicious:
        AppendJsonString(line, "suspicious");
        AppendFileFields(line, event.ScanEventFile, "");
        AppendNumberField(line, "index", event.ScanEventNumber);
        AppendNumberField(line, "place", event.ScanEventPosition);
        break;
    case ScanEventType::SampleCopy:
        AppendJsonString(line, "sample-copy");
        AppendFileFields(line, event.ScanEventFile, "");
        AppendFileFields(line, event.ScanEventText, "copy_");
        break;
    case ScanEventType::Note:
        AppendJsonString(line, "note");
        AppendFileFields(line, event.ScanEventFile, "");
        AppendField(line, "note", TrimmedUtf8Of(event.ScanEventText));
        break;
    case ScanEventType::MemoryInfection:
        AppendJsonString(line, "memory-infection");
        AppendField(line, "virus", Utf8Of(event.ScanEventText));
        break;
    case ScanEventType::BaitResult:
        AppendJsonString(line, "bait");
        AppendField(line, "bait", Utf8Of(event.ScanEventText));
        AppendField(line, "result", BaitOutcomeName(event.ScanEventBait));
        break;
    case ScanEventType::Incomplete:
        AppendJsonString(line, "incomplete");
        AppendFileFields(line, event.ScanEventFile, "");
        AppendField(line, "reason", ReadingGapWord(event.ScanEventGap));
        break;
    case ScanEventType::Totals:
    case ScanEventType::NotEntered:
        break;
    }
    line += "}\n";
    WriteLine(std::move(line));
}

void HostFindings::WriteUnopened(TextView dosName) {
    m_foundAnything = true;
    if (m_fd < 0) return;
    std::string line = "{\"event\":\"unreadable\"";
    AppendFileFields(line, dosName, "");
    AppendField(line, "reason", "too-many-open-files");
    line += "}\n";
    WriteLine(std::move(line));
}

void HostFindings::WriteEnd(const HostFindingsTotals& totals, int exitCode) {
    if (m_fd < 0) return;
    std::string line = "{\"event\":\"end\"";
    AppendNumberField(line, "files", totals.TotalsFiles);
    AppendNumberField(line, "suspicious", totals.TotalsSuspicious);
    AppendNumberField(line, "infected", totals.TotalsInfected);
    AppendNumberField(line, "removed", totals.TotalsRemoved);
    AppendNumberField(line, "unreachable", static_cast<long long>(totals.TotalsUnreachable));
    AppendNumberField(line, "exit_code", exitCode);
    line += "}\n";
    WriteLine(std::move(line));
    // A file system that writes back at the close tells of a failed write
    // only there.
    if (m_ownsFd && close(m_fd) != 0 && errno != EINTR) m_failed = true;
    m_fd = -1;
}

// A line goes out whole, in as many writes as it takes: a short write goes
// on with the rest, an interrupted one is made again, and standard error
// left non-blocking by whoever shares it is waited for.  A file that stops
// taking lines (a full disk, a reader gone: SIGPIPE is ignored, so that is
// EPIPE) is given up and said to have failed.
void HostFindings::WriteLine(std::string line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t written = write(m_fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(m_fd)) continue;
        if (written <= 0) {
            GiveUpTheFile();
            return;
        }
        done += static_cast<size_t>(written);
    }
}

void HostFindings::GiveUpTheFile() {
    if (m_ownsFd && m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_ownsFd = false;
    m_failed = true;
}
