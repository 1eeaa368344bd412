// Which lines of the line log --quiet keeps: the rows of a file's findings,
// claimed by the events the engine tells about the file, and the totals.

#include "platform/host/HostQuietLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/HostNames.h"

namespace {

// One step of a run as the quiet log sees it: a line the log ended, or an
// event about a file (its DOS name in UTF-8), or another event.
struct QuietStep {
    // Each kind drives one call on the log: Line hands over an ended line, Event tells of a file
    // or of the run, Release asks for the held lines.
    enum Kind { Line, Event, Release } QuietStepKind;
    std::string QuietStepText;  // the line, or the event's file
    ScanEventType QuietStepEvent = ScanEventType::Infection;
};

QuietStep Line(const std::string& text) { return QuietStep{QuietStep::Line, text}; }
QuietStep About(const std::string& file, ScanEventType kind = ScanEventType::Infection) {
    return QuietStep{QuietStep::Event, file, kind};
}
// Leaves the file name empty, for events that concern the run and not one file.
QuietStep Told(ScanEventType kind) { return QuietStep{QuietStep::Event, "", kind}; }
QuietStep Asked() { return QuietStep{QuietStep::Release, ""}; }

// Runs the steps in order through a fresh log and returns what it let through. Lines still held
// when the steps run out are not in the result, so a case without Asked shows only what events
// claimed.
std::string Played(const std::vector<QuietStep>& steps) {
    HostQuietLog log;
    std::string out;
    for (const QuietStep& step : steps) {
        if (step.QuietStepKind == QuietStep::Line) {
            log.TakeEndedLine(step.QuietStepText, out);
            continue;
        }
        if (step.QuietStepKind == QuietStep::Release) {
            log.ReleaseHeldLines(out);
            continue;
        }
        // The event only points into this string, so it has to live until FollowScanEvent returns.
        // Lines stay in UTF-8 while the event names its file in CP437, so the log has to match
        // across the two.
        std::string cp437 = Utf8ToCp437Leniently(step.QuietStepText);
        ScanEvent event{};
        event.ScanEventKind = step.QuietStepEvent;
        // The length is cut to 16 bits, so a name in a step must stay under 65536 bytes.
        event.ScanEventFile = TextView{reinterpret_cast<const uint8_t*>(cp437.data()), static_cast<uint16_t>(cp437.size())};
        log.FollowScanEvent(event, out);
    }
    return out;
}

TEST(HostQuietLog, AnEventClaimsTheRowsFromItsFilesNameOnAndTheTotalsTheirLine) {
    struct Case {
        const char* What;
        std::vector<QuietStep> Steps;
        std::string Kept;
    };
    // An event looks back for the newest held line that starts with its file's name and brings out
    // that line and those after it. When there is none, the row may still be on its way: an event
    // for X.COM followed by the X.COM row keeps that row, while a Y.COM row in its place is left
    // out. Later events of the same file claim the rows added since, as the second and third P.COM
    // events do.
    const Case cases[] = {
        {"the lines before the file's row are left out",
         {Line("C:\\ lemezegység vizsgálata:"), Line(""), Line("C:\\X.COM -- Jesus vírus!"), About("C:\\X.COM")},
         "C:\\X.COM -- Jesus vírus!\n"},
        {"the outcome on the rows after the file's",
         {Line("C:\\X.COM -- Jesus vírus!"), Line(" Nem tudom írni a file-t!!!"), Line(" A dátum nem állt vissza"),
          About("C:\\X.COM")},
         "C:\\X.COM -- Jesus vírus!\n Nem tudom írni a file-t!!!\n A dátum nem állt vissza\n"},
        {"the newest row of the name is the file's own",
         {Line("C:\\X.COM"), Line("C:\\X.COM Ez egy program Overlay állománya."), About("C:\\X.COM", ScanEventType::Note)},
         "C:\\X.COM Ez egy program Overlay állománya.\n"},
        {"an event told while its row is written claims it as it ends",
         {Line(""), About("C:\\X.COM"), Line("C:\\X.COM -- Coincidence vírus!"), Line("C:\\Y.COM")},
         "C:\\X.COM -- Coincidence vírus!\n"},
        {"the row awaited is the file's own only",
         {About("C:\\X.COM"), Line("C:\\Y.COM -- Jesus vírus!"), Line("")},
         ""},
        {"a later event of the same file claims its rows since",
         {Line("C:\\P.COM  Gyanús! Index:   288:4"), About("C:\\P.COM", ScanEventType::Suspicious),
          Line("  Gyanús! Index:   301:9"), About("C:\\P.COM", ScanEventType::Suspicious),
          Line("  Gyanús file másolata: C:\\P.CO!"), About("C:\\P.COM", ScanEventType::SampleCopy)},
         "C:\\P.COM  Gyanús! Index:   288:4\n  Gyanús! Index:   301:9\n  Gyanús file másolata: C:\\P.CO!\n"},
        {"rows after another file's claim are not the next file's",
         {Line("C:\\X.COM -- Jesus vírus!"), About("C:\\X.COM"), Line("C:\\WIN.COM"), Line(""),
          About("C:\\Y.COM")},
         "C:\\X.COM -- Jesus vírus!\n"},
        {"the totals claim the line just ended, and nothing before it",
         {Line("C:\\WIN.COM"), Line(""), Line("Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file"),
          Told(ScanEventType::Totals)},
         "Gyanús: 0, Vírusos: 0, Kiirtva: 0, Ezen a lemezen: 1, Összesen: 1 file\n"},
        {"events of memory, baits and directories not entered claim nothing",
         {Line("A memóriában: Jesus"), Told(ScanEventType::MemoryInfection), Told(ScanEventType::BaitResult),
          About("C:\\D1\\D2", ScanEventType::NotEntered)},
         ""},
        {"a question to a person brings out what is held",
         {Line("C:\\X.COM -- Jesus vírus!"), About("C:\\X.COM"), Line(""), Line("Folytassam? [Enter]-Igen"), Asked()},
         "C:\\X.COM -- Jesus vírus!\n\nFolytassam? [Enter]-Igen\n"},
    };
    for (const Case& test : cases) EXPECT_EQ(Played(test.Steps), test.Kept) << test.What;
}

// A run of many lines that no event claims holds no more than a screen.
TEST(HostQuietLog, LinesNoEventClaimsAreHeldNoLongerThanAScreenHoldsThem) {
    std::vector<QuietStep> steps;
    for (int line = 0; line < 100; ++line) steps.push_back(Line("line " + std::to_string(line)));
    // Without this step the result would be empty, since no event claims a line here.
    steps.push_back(Asked());
    std::string expected;
    for (int line = 75; line < 100; ++line) expected += "line " + std::to_string(line) + "\n";
    EXPECT_EQ(Played(steps), expected);
}

}  // namespace
