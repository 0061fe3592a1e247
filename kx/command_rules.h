// The commands of kx that send a line to the supervisor and follow its
// outcome (and wait, which only follows). Each command is one entry of
// command_table, and its rules are functions of its target and of the
// status picture seen, with no globals, so a test can feed them a sequence
// of pictures and read what they send and conclude:
//   accept    which names it takes, before anything is sent
//   begin     what it sends first, from the picture before sending
//   follow    what a newer picture means for it
//   time_out  what running out of time means for it
// The loop that sends the lines and reads the pictures is follow.h.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "status_reader.h"
#include "text.h"

struct CommandRules;

enum class Phase { pending, waiting_for_stop, sent, done };

// The run process a target saw before its line went out.
struct RunSeen {
    int32_t pid = 0;
    int64_t started = 0;
    bool ended = false;      // it had ended already
};

// One line to send and follow (for wait: one name to wait for).
struct Target {
    const CommandRules* rules = nullptr;
    const char* name = nullptr;
    Phase phase = Phase::pending;
    uint64_t sent_in_write = 0;    // the write its last line went out in (1, 2, ...); 0: none
    int64_t look_again_at = -1;    // monotonic ms at which to follow without a new picture
    RunSeen before;
    // start and restart: a new run process seen up, and settling.
    struct {
        int32_t pid = 0;
        int64_t until = 0;
        off_t err_size = 0;        // of the .err file before the start
        bool awaits_ready = false; // it declares readiness: up once ready
    } settling;
    // stop: the run had ended and only its finish process ran.
    bool only_finishing = false;
    int signal = 0;                     // signal
    const char* dependency = nullptr;   // need
    // need of a service the picture did not show yet: the token of the mark
    // sent behind the line, which tells when the supervisor has read it.
    char mark[48] = "";
    // gc: the names collectable before, each ended by NUL.
    struct {
        Text names;
        int count = 0;
    } collectable;
    Text report;                   // what to print once every target is done
    int result = 0;
};

// What the rules see each time they are asked. The client numbers its
// writes into the FIFO; a picture written after the supervisor had read
// write N (its mark is listed, follow.h) has writes_read N or more. Only
// such a picture can say what became of a line whose effect does not show
// in the status line (a signal, a gc that had nothing to collect).
struct Moment {
    const StatusPicture& picture;
    uint64_t writes_read;          // writes the supervisor had read when the picture was written
    int64_t now_ms;                // monotonic
    Text& outgoing;                // the lines to send, in whole lines
    uint64_t writes_sent = 0;      // writes made so far: what is queued goes in the next one
};

// How the arguments after the command word are laid out.
enum class ArgumentShape {
    names,               // NAME...
    state_and_names,     // up|down|ready NAME...
    signal_and_names,    // SIG NAME...
    name_and_dependency, // NAME DEP
    nothing,             // no arguments
};

struct CommandRules {
    const char* word;
    const char* state;             // wait: "up", "down" or "ready"; null for the others
    ArgumentShape shape;
    bool sends;                    // false: only follows (wait)
    // Appends "kx: NAME: why\n" for each name it refuses; the worst status.
    int (*accept)(const Target& t, const StatusPicture& picture, Text& refusals);
    void (*begin)(Target& t, const Moment& m);
    void (*follow)(Target& t, const Moment& m);
    void (*time_out)(Target& t, const Moment& m, double seconds);
};

extern const CommandRules command_table[];
extern const size_t command_count;

// The entry for the words typed ("start", or "wait" and "up"); null when
// there is none.
const CommandRules* find_command(const char* word, const char* state);
