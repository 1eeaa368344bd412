// Linked into `tubran` in the sanitizer build only.  The sanitizers are set
// to abort on their first report (abort_on_error=1), so a report in a
// `tubran` that a test runs shows as a death by SIGABRT.  Not every test
// looks at how its run ended; so at an abort this leaves a mark in the
// folder named by TUBRAN_SANITIZER_MARKS, holding what the program had
// written to its error output when that is a file (the report is there),
// and the sanitizer test run fails on any mark found.
//
// Only async-signal-safe calls: the handler runs in the middle of the abort.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char s_markPath[4096];

void AppendNumber(char* text, size_t room, long number) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < 23);
    size_t length = std::strlen(text);
    while (count > 0 && length + 1 < room) text[length++] = digits[--count];
    text[length] = '\0';
}

// A terminal or a pipe would block the read or lose the bytes.
void CopyErrorOutput(int mark) {
    struct stat status {};
    if (fstat(2, &status) != 0 || !S_ISREG(status.st_mode)) return;
    int errors = open("/proc/self/fd/2", O_RDONLY);
    if (errors < 0) return;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(errors, buffer, sizeof buffer);
        if (count <= 0) break;
        if (write(mark, buffer, static_cast<size_t>(count)) != count) break;
    }
    close(errors);
}

void MarkAbort(int signalNumber) {
    int mark = open(s_markPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (mark >= 0) {
        static const char kHeading[] = "tubran aborted; its error output:\n";
        if (write(mark, kHeading, sizeof kHeading - 1) < 0) {}
        CopyErrorOutput(mark);
        close(mark);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

struct AbortMarkInstaller {
    AbortMarkInstaller() {
        const char* folder = std::getenv("TUBRAN_SANITIZER_MARKS");
        if (folder == nullptr || std::strlen(folder) + 32 > sizeof s_markPath) return;
        std::strcpy(s_markPath, folder);
        std::strcat(s_markPath, "/tubran.");
        AppendNumber(s_markPath, sizeof s_markPath, static_cast<long>(getpid()));
        struct sigaction action {};
        action.sa_handler = &MarkAbort;
        sigemptyset(&action.sa_mask);
        sigaction(SIGABRT, &action, nullptr);
    }
};
AbortMarkInstaller s_installer;

}  // namespace
