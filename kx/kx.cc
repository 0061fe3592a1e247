// kx: the command-line client of kx.master. It talks to the supervisor the
// way a script would, through the control FIFO and the status file only,
// and reports the outcome of each command in words and in its exit status.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "command_rules.h"
#include "exit_codes.h"
#include "follow.h"
#include "log_command.h"
#include "master_command.h"
#include "names.h"
#include "service_check.h"
#include "signal_names.h"
#include "status_fields.h"
#include "status_table.h"
#include "text.h"
#include "upgrade_command.h"

namespace {

// Printed on standard output with status 0 when help is asked for, and on standard error after a
// usage mistake. Its figures are typed by hand: the default of 5 seconds has to agree with
// WaitOptions::timeout_ms, the limit of 604800 with max_seconds, and the exit statuses with
// ExitCode.
constexpr char usage_text[] =
    "usage: kx COMMAND [-n] [-t SECONDS] [ARGUMENT...]\n"
    "Commands:\n"
    "  start NAME...         start services by hand; done when each one runs (and is\n"
    "                        ready, for a service that reports readiness)\n"
    "  stop NAME...          stop services; done when each run process (and its\n"
    "                        finish, if one runs) has ended\n"
    "  restart NAME...       restart services (start those that are down)\n"
    "  signal SIG NAME...    send a signal, by number or name (HUP, SIGHUP, TERM, USR1, ...)\n"
    "  need NAME DEP         NAME needs DEP (DEP is started if needed); done when DEP\n"
    "                        is ready\n"
    "  gc                    collect the records of ended services\n"
    "  status [NAME...]      show services as a table\n"
    "  status -o FIELD,... [NAME...]\n"
    "                        one line per service, the fields separated by a blank:\n"
    "                        name, state, pid, since, last-end, ready, restarts,\n"
    "                        by-hand, needs, needed-by, deaths, restart-at\n"
    "  wait up|down|ready NAME...\n"
    "                        wait until every NAME is up, down or ready\n"
    "  check [NAME...]       check the installation and services\n"
    "  master                whether kx.master runs, and its pid (from its run lock)\n"
    "  upgrade               make kx.master execute its program file again, in place:\n"
    "                        same pid, every service and record kept\n"
    "  log NAME [-n LINES] [-f] [-e]\n"
    "                        the last LINES lines (default 10) of NAME's log, its\n"
    "                        logger's directory or NAME.log; -e: NAME.err; -f: then\n"
    "                        follow it until interrupted\n"
    "Service directory files (beside run and finish):\n"
    "  respawn               keep it running: start it again when it ends while\n"
    "                        wanted (not after a finish that exits with 125); empty,\n"
    "                        or delay=1 max-delay=60 quick=10 give-up=10\n"
    "  notification-fd       a descriptor number (3 to 1023): it is ready once its\n"
    "                        daemon writes a newline there\n"
    "  log/run               its logger (kxlog, say): standard output goes through a\n"
    "                        pipe that kx.master holds into it\n"
    "  log/stderr            standard error goes into that pipe too, not NAME.err\n"
    "Options (before or after the command word):\n"
    "  -t SECONDS  how long to wait for the outcome (default 5, at most 604800;\n"
    "              0: no limit)\n"
    "  -n          send the command and do not wait for its outcome (not with wait)\n"
    "  -o FIELDS   status only: the fields to print, joined by ','\n"
    "  -h, --help  show this text\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  outcome not reached (the service ended, time ran out, still needed,\n"
    "     the new program could not be executed), check found a problem, the\n"
    "     status file cannot be read, or log found no log yet\n"
    "  2  bad usage, invalid name or signal, a service that cannot be started,\n"
    "     or a need link that would close a circle\n"
    "  3  status: a named service is not up (restarting and failed are not up)\n"
    "  4  no such service (log: and no log of that name)\n"
    "  5  kx.master is not running, or ended or was replaced while kx waited\n"
    "     (status: the table shown is stale)\n";

// Callers count on this not returning: parse_arguments goes on to use the value it just tested,
// and a switch case in log_main ends with this call. The format attribute lets the compiler check
// the arguments against the format string.
[[noreturn]] void usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The message, then the usage text, on standard error.
void usage_error(const char* format, ...)
{
    fputs("kx: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fputs(usage_text, stderr);
    exit(exit_usage);
}

constexpr double max_seconds = 604800;   // a week; 0 waits for ever

// Milliseconds from seconds as "5", "0.5", up to max_seconds; ends with
// the usage status for anything else.
int64_t parse_seconds(const char* text)
{
    char* end;
    double seconds = strtod(text, &end);
    // Three refusals in one: nothing converted (an empty word), something left over (the s of
    // "5s"), and a value that is not at least 0. The negated comparison also catches NaN, for
    // which every ordering test is false.
    if (end == text || *end != '\0' || !(seconds >= 0))
        usage_error("-t %s: not a number of seconds", text);
    if (seconds > max_seconds)
        usage_error("-t %s: more than a week (604800 s); -t 0 waits without limit", text);
    // Adding 0.5 before the cast rounds to the nearest millisecond. The week's limit tested above
    // also keeps infinity and values too large for int64_t away from the cast.
    int64_t ms = static_cast<int64_t>(seconds * 1000 + 0.5);
    // A tiny positive time must not become 0, which means no limit: 0.0004 s gives 0.4 + 0.5, cut
    // to 0, and is returned as 1 ms.
    return seconds > 0 && ms == 0 ? 1 : ms;
}

// The result of parse_arguments. The words are no copy of the list: they sit in argv's own array,
// packed to the front, so argv is no longer as typed once this is filled.
struct Arguments {
    WaitOptions options;
    char** words;   // the command word and its arguments
    int count;
    const char* fields = nullptr;   // -o
};

// Takes the options out of argv, wherever they stand; the other words stay
// in their order.
Arguments parse_arguments(int argc, char** argv)
{
    // Packing in place works because count grows by at most one for each argument read, so the
    // slot written is never ahead of the one being read. For "-t 5 stop web" the words become
    // "stop", "web" and count is 2.
    Arguments a {{}, argv + 1, 0};
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        // A lone "-" counts as a word, and so does everything after "--", which is how a word that
        // starts with a dash can be given.
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            a.words[a.count++] = arg;
        } else if (strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            // Help ends the run as soon as it is reached, whatever follows it; a bad option
            // standing earlier has already ended it with the usage status.
            fputs(usage_text, stdout);
            exit(exit_done);
        } else if (strcmp(arg, "-n") == 0) {
            a.options.wait = false;
        } else if (strncmp(arg, "-o", 2) == 0) {
            a.fields = arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!a.fields)
                usage_error("option -o needs a list of fields");
        } else if (strncmp(arg, "-t", 2) == 0) {
            // The value may be attached ("-t5") or be the next argument ("-t 5"). In the second
            // form ++i consumes that argument whatever it looks like, so it is not read as an
            // option or a word. When -t is repeated the last value holds.
            const char* value = arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!value)
                usage_error("option -t needs a number of seconds");
            a.options.timeout_ms = parse_seconds(value);
        } else {
            usage_error("unknown option %s", arg);
        }
    }
    return a;
}

// Replaces the words from the index on by their canonical forms, or ends
// with the usage status after a message for each bad one.
void make_canonical(const Arguments& a, int from)
{
    bool bad = false;
    for (int i = from; i < a.count; ++i) {
        // One buffer per name, with room for the terminating null. They are not freed here,
        // because the words keep pointing at them while the command runs.
        char* name = static_cast<char*>(reallocate_or_exit(nullptr, max_name_length + 1));
        const char* why;
        if (!canonical_name(a.words[i], name, why)) {
            fprintf(stderr, "kx: %s: invalid name: %s\n", a.words[i], why);
            // The loop goes on after a bad name so that one run reports them all. The exit below
            // comes before any caller can use the buffer of a name that was refused.
            bad = true;
        }
        a.words[i] = name;
    }
    if (bad)
        exit(exit_usage);
}

// The arguments after the command word: where the names begin, or the end
// with the usage status for arguments the command does not take.
int first_name(const Arguments& a, const CommandRules& rules)
{
    // This count leaves out the command word, while first is an index into a.words, where the
    // command word is 0. For "wait up a b" count is 3 and first is 2, so the names are a and b.
    int count = a.count - 1;
    int first = 1;
    switch (rules.shape) {
    case ArgumentShape::names:
        if (count == 0)
            usage_error("%s needs at least one name", rules.word);
        break;
    case ArgumentShape::state_and_names:
        if (count < 2)
            usage_error("%s needs up or down and at least one name", rules.word);
        first = 2;
        break;
    case ArgumentShape::signal_and_names:
        if (count < 2)
            usage_error("%s needs a signal and at least one name", rules.word);
        first = 2;
        break;
    case ArgumentShape::name_and_dependency:
        if (count != 2)
            usage_error("%s takes two names: NAME DEP", rules.word);
        break;
    case ArgumentShape::nothing:
        if (count != 0)
            usage_error("%s takes no arguments", rules.word);
        break;
    }
    // A command that sends nothing consists of its waiting alone, so -n would leave it with
    // nothing to do.
    if (!rules.sends && !a.options.wait)
        usage_error("-n does not go with %s (-t sets how long it waits)", rules.word);
    return first;
}

// Where the command word is: the first word that is no option (nor the
// value of -t); 0 when there is none.
int command_word_at(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        // The word after "--" is taken even if it begins with a dash, in agreement with
        // parse_arguments; a "--" at the very end means there is no command word.
        if (strcmp(argv[i], "--") == 0)
            return i + 1 < argc ? i + 1 : 0;
        if (argv[i][0] != '-' || argv[i][1] == '\0')
            return i;
        // Only the detached form has a value to step over; "-t5" is a single argument. In "kx -t 5
        // log web" this skips the 5 and the result is 3, not 2.
        if (strcmp(argv[i], "-t") == 0)
            ++i;
    }
    return 0;
}

// kx log reads its own options: its -n takes a number of lines.
int log_main(int argc, char** argv, int word_at)
{
    LogRequest request;
    const char* why = "";
    // The arguments arrive here as typed, since main branches off before parse_arguments has
    // packed argv or taken -n to mean not waiting.
    switch (parse_log_arguments(argc, argv, word_at, request, why)) {
    case LogArguments::help:
        fputs(usage_text, stdout);
        return exit_done;
    case LogArguments::usage:
        usage_error("%s", why);
    case LogArguments::bad_name:
        fprintf(stderr, "kx: %s: invalid name: %s\n", request.typed, why);
        return exit_usage;
    case LogArguments::run:
        break;
    }
    return show_log(request);
}

}  // namespace

int main(int argc, char** argv)
{
    // A supervisor that dies while we write shows up as EPIPE, not as our death.
    signal(SIGPIPE, SIG_IGN);
    // The log command has to be recognised before the general parsing, which would reject its -f
    // and -e as unknown options. A result of 0 falls through, so that help and the missing command
    // are dealt with below.
    int word_at = command_word_at(argc, argv);
    if (word_at > 0 && strcmp(argv[word_at], "log") == 0)
        return log_main(argc, argv, word_at);
    Arguments a = parse_arguments(argc, argv);
    if (a.count == 0)
        usage_error("no command given");
    std::string_view word = a.words[0];
    int count = a.count - 1;

    if (word == "status") {
        // Names are made canonical before the field list is looked at, so with both wrong it is
        // the bad name that gets reported.
        make_canonical(a, 1);
        if (!a.fields)
            return show_status(a.words + 1, count);
        FieldList fields;
        std::string_view bad;
        // The offending field is a view, which need not end in a null, so it is printed with its
        // length as the precision.
        if (!parse_fields(a.fields, fields, bad))
            usage_error("-o %s: %.*s is not a field (%s)", a.fields, static_cast<int>(bad.size()),
                        bad.data(), field_names);
        return show_status(a.words + 1, count, &fields);
    }
    // Status has returned by now, so one test here refuses -o for every remaining command.
    if (a.fields)
        usage_error("-o goes only with status");
    if (word == "master") {
        if (count != 0)
            usage_error("master takes no arguments");
        return show_master();
    }
    if (word == "upgrade") {
        if (count != 0)
            usage_error("upgrade takes no arguments");
        return request_upgrade(a.options);
    }
    if (word == "check") {
        // The words go to the check as they were typed; make_canonical is not called on this path.
        int problems = check_installation(a.words + 1, count);
        if (problems == 0)
            puts("kx: no problems found");
        return problems ? exit_not_reached : exit_done;
    }
    // The second word is passed along for every command, although for most of them it is a name;
    // it is null when the command word stands alone.
    const char* state = count > 0 ? a.words[1] : nullptr;
    const CommandRules* rules = find_command(a.words[0], state);
    // A wait whose state is missing or not recognised finds no rules either, and without this test
    // it would be reported as an unknown command.
    if (!rules && word == "wait")
        usage_error("wait needs up or down and at least one name");
    if (rules) {
        // This must come before the signal is read: for that shape it guarantees at least two
        // arguments, so a.words[1] exists. It also tells make_canonical where to begin, which
        // keeps the signal or state word from being treated as a name.
        int first = first_name(a, *rules);
        int signal = 0;
        if (rules->shape == ArgumentShape::signal_and_names) {
            signal = signal_number(a.words[1]);
            if (signal < 0) {
                fprintf(stderr, "kx: %s: not a signal\n", a.words[1]);
                return exit_usage;
            }
        }
        make_canonical(a, first);
        return carry_out(*rules, signal, a.words + first, a.count - first, a.options);
    }
    usage_error("unknown command %s", a.words[0]);
}
