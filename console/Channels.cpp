/*
 * Sends text to the console or to a buffered report file, whichever sink a channel is bound to.
 * Numbers, line ends and whole lines are all broken down into TextChannel::Write, which picks the
 * sink. Report bytes gather in one shared buffer that goes to disk when it is full and again at
 * closing. A write error does not stop the caller: its number waits in the shared record until
 * EndRunOnPendingOutputFailure ends the program with it. ResetChannels belongs before
 * OpenReportChannel, because it clears that record.
 */
#include "console/Channels.h"

#include "TubranVersion.h"

#include "base/Cp437.h"
#include "platform/Platform.h"

TextChannel ScreenChannel;
TextChannel ReportChannel;

namespace {

// One record serves the single report file. The first ReportFileFilled bytes of the buffer are
// still unwritten, and a pending failure of 0 means none.
struct ReportFileRecord {
    bool ReportFileOpen;
    FileHandle ReportFileHandle;
    uint16_t ReportFileFilled;
    uint16_t ReportFilePendingFailure;
    uint8_t ReportFileBuffer[kReportBufferSize];
};
ReportFileRecord ReportFile;

// Writes the filled part of the buffer.  DOS reporting an error, or taking
// fewer bytes than given (a full disk), leaves the failure pending.
void WriteOutReportBuffer() {
    if (ReportFile.ReportFileFilled == 0) return;
    uint16_t written = 0;
    DosError error = Dos().WriteFile(ReportFile.ReportFileHandle, ReportFile.ReportFileBuffer,
                                     ReportFile.ReportFileFilled, written);
    // The first failure is kept; later ones, often its consequences, do not replace it.
    if (ReportFile.ReportFilePendingFailure == 0) {
        if (Failed(error))
            ReportFile.ReportFilePendingFailure = static_cast<uint16_t>(error);
        else if (written != ReportFile.ReportFileFilled)
            ReportFile.ReportFilePendingFailure = static_cast<uint16_t>(DosError::DiskFull);
    }
    // Emptied even after a failure, so the next byte has room; the bytes that did not reach the
    // disk are given up.
    ReportFile.ReportFileFilled = 0;
}

void PutReportByte(uint8_t byte) {
    // Needs no bounds check: the byte that fills the buffer triggers the write below, which sets
    // the count back to 0.
    ReportFile.ReportFileBuffer[ReportFile.ReportFileFilled++] = byte;
    if (ReportFile.ReportFileFilled == kReportBufferSize) WriteOutReportBuffer();
}

}  // namespace

// The console takes a text as one run: the running file name and the
// blanks before it are the walk's most frequent writes.
void TextChannel::Write(TextView text) {
    switch (m_sink) {
    case ChannelSink::Console:
        Screen().WriteText(text);
        return;
    case ChannelSink::ReportFile:
        // Text for a report file that is already closed is dropped silently.
        if (ReportFile.ReportFileOpen)
            for (uint16_t index = 0; index < text.Length; ++index) PutReportByte(text[index]);
        return;
    case ChannelSink::Unbound:
        return;
    }
}

void TextChannel::Write(uint8_t character) { Write(TextView{&character, 1}); }

// Digits arrive lowest first and are written from the end. For -42 in width 5, digits holds '2',
// '4' and used is 3, so two blanks, the minus sign, '4' and '2' follow.
void TextChannel::WriteDigits(const uint8_t* digits, uint8_t count, bool negative, uint8_t width) {
    uint8_t used = static_cast<uint8_t>(count + (negative ? 1 : 0));
    for (uint8_t pad = used; pad < width; ++pad) Write(static_cast<uint8_t>(' '));
    if (negative) Write(static_cast<uint8_t>('-'));
    for (uint8_t index = count; index > 0; --index) Write(digits[index - 1]);
}

void TextChannel::WriteUnsigned(uint32_t value, uint8_t width) {
    // Ten places are enough for the largest value, 4294967295.
    uint8_t digits[10];
    uint8_t count = 0;
    // The test comes last so that 0 still yields one digit.
    do {
        digits[count++] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    WriteDigits(digits, count, false, width);
}

void TextChannel::WriteSigned(int32_t value, uint8_t width) {
    bool negative = value < 0;
    // Subtracting as unsigned also handles -2147483648, whose magnitude 2147483648 does not fit in
    // int32_t.
    uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    uint8_t digits[10];
    uint8_t count = 0;
    do {
        digits[count++] = static_cast<uint8_t>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    WriteDigits(digits, count, negative, width);
}

void TextChannel::EndLine() {
    Write(static_cast<uint8_t>(13));
    Write(static_cast<uint8_t>(10));
}

void TextChannel::WriteLine(TextView text) {
    Write(text);
    EndLine();
}

namespace {

constexpr uint8_t kLineClearingWidth = 66;

struct LineClearingTextRecord {
    uint8_t LineClearingTextBlanks[kLineClearingWidth];
};

constexpr LineClearingTextRecord BlankLineClearingText() {
    LineClearingTextRecord text{};
    for (uint8_t& character : text.LineClearingTextBlanks) character = ' ';
    return text;
}

// One text, so that the console takes the 66 blanks as one run.
constexpr LineClearingTextRecord LineClearingText = BlankLineClearingText();

}  // namespace

void WriteLineClearingBlanks() {
    ScreenChannel.Write(TextView{LineClearingText.LineClearingTextBlanks, kLineClearingWidth});
}

void TakeBackRows(uint8_t rowsUp, uint8_t count) {
    uint8_t row = Screen().CursorRow();
    // From row 5 with rowsUp 2 the cursor goes to row 3. From row 2 it stays put, yet the rows are
    // still deleted.
    if (row > rowsUp) Screen().MoveCursor(1, static_cast<uint8_t>(row - rowsUp));
    for (uint8_t deleted = 0; deleted < count; ++deleted) Screen().DeleteLine();
}

void FormNameBesideProgram(TextView extension, Text<80>& name) {
    Text<128> programPath;
    Dos().ProgramPath(programPath);
    // The dot stays, so the extension is passed without one: C:\TOOLS\X.EXE with BAJ gives
    // C:\TOOLS\X.BAJ. A path under three characters leaves the extension alone.
    uint16_t keep = programPath.Length() >= 3 ? programPath.Length() - 3 : 0;
    name.Assign(programPath.View().Slice(0, keep));
    name.Append(extension);
}

static void CloseReportChannelAtEnd() { CloseReportChannel(); }

static void WriteReportHeader(TextView optionString) {
    ReportChannel.Write("Ez a Malvord Dorvamantix ver."_cp);
    ReportChannel.Write(" " TUBRAN_VERSION_TITLE " "_cp);
    ReportChannel.Write(" által készített riportfile"_cp);
    ReportChannel.EndLine();
    ReportChannel.EndLine();
    ReportChannel.WriteLine("Paraméterek:"_cp);
    ReportChannel.EndLine();
    ReportChannel.WriteLine(optionString);
    ReportChannel.EndLine();
}

bool OpenReportChannel(ReportFileRequest request, TextView optionString) {
    if (request == ReportFileRequest::NotAsked) {
        ReportChannel.Bind(ChannelSink::Console);
        return false;
    }
    Text<80> name;
    FormNameBesideProgram("BAJ"_cp, name);
    FileHandle handle = 0;
    if (Failed(Dos().CreateFile(name, 0, handle))) {
        // Without a report file the findings still reach the user, on the
        // screen.
        ScreenChannel.Write("A riportfile-t nem tudom létrehozni: "_cp);
        ScreenChannel.WriteLine(name);
        ReportChannel.Bind(ChannelSink::Console);
        return false;
    }
    ReportFile.ReportFileHandle = handle;
    ReportFile.ReportFileFilled = 0;
    ReportFile.ReportFilePendingFailure = 0;
    // The open flag and the binding must both be set before the header is written, or Write would
    // not put it in the file.
    ReportFile.ReportFileOpen = true;
    ReportChannel.Bind(ChannelSink::ReportFile);
    // A run broken off by Ctrl-Break, the critical-error prompt or a path
    // that cannot be entered still leaves the record of what was found.
    Dos().SetClosingHook(&CloseReportChannelAtEnd);
    WriteReportHeader(optionString);
    return true;
}

void ResetChannels() {
    ScreenChannel.Bind(ChannelSink::Console);
    ReportChannel.Bind(ChannelSink::Unbound);
    // Only forgets the file without writing or closing it, so an open report must go through
    // CloseReportChannel first.
    ReportFile.ReportFileOpen = false;
    ReportFile.ReportFileFilled = 0;
    ReportFile.ReportFilePendingFailure = 0;
}

void CloseReportChannel() {
    if (!ReportFile.ReportFileOpen) return;
    // Must precede closing, as it needs the handle. An error here is only recorded, so it can be
    // asked for after this call.
    WriteOutReportBuffer();
    ReportFile.ReportFileOpen = false;
    IgnoreResult(Dos().CloseFile(ReportFile.ReportFileHandle));
}

uint16_t PendingOutputFailure() { return ReportFile.ReportFilePendingFailure; }

void EndRunOnPendingOutputFailure() {
    uint16_t failure = ReportFile.ReportFilePendingFailure;
    if (failure == 0) return;
    // The notice must not lead back here, and the closing write of the
    // report should not bring the same failure up again.
    ReportFile.ReportFilePendingFailure = 0;
    if (ReportFile.ReportFileOpen) {
        // Clearing the flag makes a later CloseReportChannel return at once; what the buffer still
        // holds is discarded.
        ReportFile.ReportFileOpen = false;
        IgnoreResult(Dos().CloseFile(ReportFile.ReportFileHandle));
    }
    ScreenChannel.EndLine();
    ScreenChannel.Write("Hiba a riportfile írásakor! Hibakód: "_cp);
    ScreenChannel.WriteUnsigned(failure);
    ScreenChannel.EndLine();
    // The exit code keeps only the low eight bits of the number; the notice shows it whole.
    Dos().EndProgram(static_cast<uint8_t>(failure));
}
