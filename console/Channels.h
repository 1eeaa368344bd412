#pragma once
// The two output channels.  ScreenChannel is the console; ReportChannel
// carries what is found in files and is bound either to the console or to
// the report file next to the program.

#include <stdint.h>

#include "base/Text.h"

enum class ChannelSink : uint8_t { Unbound, Console, ReportFile };

class TextChannel {
public:
    void Write(TextView text);
    void Write(uint8_t character);
    // Plain decimal; right-aligned with blanks in front in a field of
    // `width` characters (a longer number takes more room).
    void WriteSigned(int32_t value, uint8_t width = 0);
    void WriteUnsigned(uint32_t value, uint8_t width = 0);
    void EndLine();
    void WriteLine(TextView text);

    void Bind(ChannelSink sink) { m_sink = sink; }
    ChannelSink Sink() const { return m_sink; }

private:
    void WriteDigits(const uint8_t* digits, uint8_t count, bool negative, uint8_t width);
    ChannelSink m_sink = ChannelSink::Unbound;
};

extern TextChannel ScreenChannel;
extern TextChannel ReportChannel;

inline constexpr uint16_t kReportBufferSize = 2048;

// The line-clearing text: 66 blanks on the screen.  Written from column 1
// it wipes columns 1 to 66; columns 67 to 80 keep what they held.
void WriteLineClearingBlanks();

// Taking back rows: the cursor goes `rowsUp` rows up to column 1 (a move
// above the window's top is ignored) and `count` rows are deleted there.
void TakeBackRows(uint8_t rowsUp, uint8_t count);

// At the start of a run: the screen channel on the console, the report
// channel unbound and no report file open.
void ResetChannels();

// Whether the run asks for a report file (/REPORT).
enum class ReportFileRequest : uint8_t { NotAsked, Asked };
// Creates the report file when it is asked for and writes the report's
// header with the run's option string; otherwise, or when the file cannot be
// created, binds the channel to the screen.  True when the report file is
// open.
[[nodiscard]] bool OpenReportChannel(ReportFileRequest request, TextView optionString);
// Writes out what the report buffer still holds and closes the file.  Safe
// to call more than once and on every way the run ends.
void CloseReportChannel();

// A failed write of the report buffer stays pending until a tested screen
// write, or the end of the scan, finds it; the run then ends with the
// failure's number, so that an incomplete report never passes for a whole
// one.
void EndRunOnPendingOutputFailure();
uint16_t PendingOutputFailure();

// The report file's name: the program's path with its last three characters
// replaced by `extension`.
void FormNameBesideProgram(TextView extension, Text<80>& name);
