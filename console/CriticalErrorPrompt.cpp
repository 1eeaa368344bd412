/*
 * Asks the user what to do about a device fault and turns the key into the action handed back to
 * DOS. The error code picks the message and decides whether skipping is offered. Afterwards the
 * rows the prompt used are deleted, so the screen closes up again.
 */
#include "console/CriticalErrorPrompt.h"

#include "base/Cp437.h"
#include "console/Channels.h"
#include "console/Keys.h"

namespace {

constexpr uint8_t kGeneralFailure = 12;

// Indexed directly by the error code, 0 to 17, so the order of the texts must not change.
constexpr TextView kErrorTexts[] = {
    "Írásvédett lemez!"_cp,
    "Ismeretlen egység!"_cp,
    "A meghajtó nem válaszol!"_cp,
    "Ismeretlen parancs!"_cp,
    "Adathiba! (Rossz CRC)"_cp,
    "Meghatározhatatlan hiba!"_cp,
    "Seek hiba!"_cp,
    "Ismeretlen lemeztípus!"_cp,
    "Nem létező szektor!"_cp,
    "Printerpapír nincs!"_cp,
    "Írási hiba!"_cp,
    "Olvasási hiba!"_cp,
    "Általános hiba. A lemez nincs formázva? Nyitott hálózati file?"_cp,
    "File megosztás tiltva!"_cp,
    "File lezárás érvényben!"_cp,
    "Nem megengedett lemezcsere!"_cp,
    "Nincs FCB!"_cp,
    "Megosztási tár megtelt!"_cp,
};
constexpr uint8_t kUndefinedError = 5;  // code 5 has no text of its own

TextView ErrorText(uint8_t errorCode) {
    if (errorCode >= sizeof kErrorTexts / sizeof kErrorTexts[0]) return kErrorTexts[kUndefinedError];
    return kErrorTexts[errorCode];
}

// Takes back the row the cursor stood on when DOS called, the message row
// and the key row.
void TakeBackPromptRows() { TakeBackRows(3, 3); }

}  // namespace

CriticalErrorAction CriticalErrorHandler(uint8_t errorCode) {
    bool mayFail = errorCode == kGeneralFailure;
    // The line breaks fix the row count that the clean-up relies on: from row 10 the prompt ends
    // on row 13, and three rows up leads back to row 10. A text that wrapped would upset this.
    ScreenChannel.EndLine();
    ScreenChannel.WriteLine(ErrorText(errorCode));
    ScreenChannel.Write("Enter: újabb próba,"_cp);
    if (mayFail) ScreenChannel.Write("  Space: Ugorjunk,"_cp);
    ScreenChannel.WriteLine("  Esc: kilépés a programból..."_cp);

    static constexpr uint8_t kRetryOrLeave[] = {Key::Enter, Key::Escape};
    static constexpr uint8_t kRetryLeaveOrFail[] = {Key::Enter, Key::Escape, Key::Space};
    // Space is accepted only for code 12; otherwise it is dropped, so Fail cannot be returned.
    uint8_t key = mayFail ? ReadOneOfKeys(TextView{kRetryLeaveOrFail, 3}) : ReadOneOfKeys(TextView{kRetryOrLeave, 2});

    TakeBackPromptRows();
    switch (key) {
    case Key::Enter:
        return CriticalErrorAction::Retry;
    case Key::Space:
        return CriticalErrorAction::Fail;
    default:
        return CriticalErrorAction::Terminate;
    }
}
