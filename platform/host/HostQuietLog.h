#pragma once
// --quiet: of the line log, only the lines that tell of a file (an infected
// or suspicious one and what became of it, a note on one, a sample copy, a
// directory read only in part) and the totals lines, each exactly as the
// whole log has it.  The engine tells what it found through the scan
// events; the screen puts what it found about a file on the rows that begin
// with the file's name, the row the running name stands on.  So an event
// about a file claims the lines the log ended since that row, and a totals
// event the line just ended; a line that no event claims is left out.

#include <deque>
#include <string>

#include "platform/ScanEvents.h"

class HostQuietLog {
public:
    // A line the log ended, without its line end.  Lines claimed are
    // appended to `out`, each with its line end.
    void TakeEndedLine(std::string line, std::string& out);
    void FollowScanEvent(const ScanEvent& event, std::string& out);
    // Every line held: a question put to a person at a terminal is seen.
    void ReleaseHeldLines(std::string& out);

private:
    void ClaimLinesOfFile(const std::string& name, std::string& out);
    void ClaimNewestLine(std::string& out);
    void ClaimFrom(size_t first, std::string& out);

    // The lines ended since the last line claimed; a file's lines are
    // never more than a screen holds.
    std::deque<std::string> m_held;
    // The file whose lines were claimed last: a later event about it
    // claims what it wrote since, on rows that do not begin with its name.
    std::string m_lastClaimedFile;
    // An event told while its file's line was still being written (a
    // finding whose outcome follows it): that line is claimed as it ends.
    std::string m_awaitedFile;
};
