/*
 * Translates between signal names and numbers through one table, searched from the front in both
 * directions. Names are matched without regard to case.
 */
#include "signal_names.h"

#include <signal.h>
#include <stdlib.h>
#include <strings.h>

namespace {

struct SignalName {
    const char* name;
    int number;
};

// The guarded entries exist only where the system defines the macro; elsewhere those names are
// unknown.
constexpr SignalName signal_table[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP}, {"ABRT", SIGABRT},   {"BUS", SIGBUS},     {"FPE", SIGFPE},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1},   {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},   {"TERM", SIGTERM},   {"CHLD", SIGCHLD},
    {"CONT", SIGCONT}, {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU}, {"URG", SIGURG},     {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},
    {"SYS", SIGSYS},
#ifdef SIGPWR
    {"PWR", SIGPWR},
#endif
#ifdef SIGSTKFLT
    {"STKFLT", SIGSTKFLT},
#endif
};

}  // namespace

int signal_number(const char* text)
{
    if (*text >= '0' && *text <= '9') {
        // The whole text must be digits: "15" gives 15, "9x" gives -1. A number too large for
        // strtoul comes back as ULONG_MAX and fails the NSIG test.
        char* end;
        unsigned long n = strtoul(text, &end, 10);
        return *end == '\0' && n < NSIG ? static_cast<int>(n) : -1;
    }
    // The prefix is dropped only before a name: "sigterm" becomes "term" and matches, while
    // "SIG15" leaves "15", which no entry has.
    if (strncasecmp(text, "SIG", 3) == 0)
        text += 3;
    for (const SignalName& s : signal_table)
        if (strcasecmp(text, s.name) == 0)
            return s.number;
    return -1;
}

const char* signal_name(int number)
{
    for (const SignalName& s : signal_table)
        if (s.number == number)
            return s.name;
    return nullptr;
}
