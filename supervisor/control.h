// The control FIFO and its command language (protocol/control_words.h).
// Lines are executed in the order written; a bad line is ignored without an
// answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "protocol/control_words.h"

inline constexpr size_t control_line_size = 8192;

// Makes the control FIFO descriptor 0 (non-blocking, SIGIO to this process,
// close-on-exec) and logs "Ready."; on failure logs and exits with status 1.
// A reopen (SIGHUP) opens the path before it lets the old descriptor go and
// first executes every complete line still waiting there; only a line whose
// end had not been written yet is dropped.
void open_control();

// After an upgrade in place: descriptor 0 is the FIFO the old program had
// open, and lines written meanwhile wait in it (closing it could lose
// them). Makes it close-on-exec again, non-blocking, with SIGIO to this
// process, and reopened like any other on SIGHUP; false when descriptor 0
// is no FIFO.
bool keep_control();

// At most this many bytes are read by one drain, so that a writer that never
// stops (or a path that never runs empty) cannot keep the loop from reaping
// children and writing the status file.
inline constexpr size_t control_drain_limit = 16384;

// A drain that has spent this long executing lines stops after the line
// at hand, so that a long batch (hundreds of starts on a slow box) is
// published as it progresses instead of only at its end.
inline constexpr int64_t control_pass_budget_ms = 1000;

// Reads what is waiting on fd in blocks, up to control_drain_limit bytes,
// and executes each complete line. An unfinished line is kept for the next
// call, and dropped when read reports that no writer is left. A byte outside
// 0x20..0x7E other than the newline drops the line so far; a line that fills
// the whole buffer loses those bytes and what follows starts a new line.
// Bytes read but not yet executed when the time budget ran out, or after
// an upgrade line, are kept for the next call. Never blocks. True when it
// stopped at the limit, the budget or an upgrade line with input possibly
// left, so the caller should write the status and come back at once
// instead of waiting for a signal.
bool drain_control(int fd);

// Forgets an unfinished line and the bytes read but not yet executed.
void discard_partial_line();

// The upgrade line does not upgrade by itself: the drain that executed it
// stops right after it, and the main loop takes the request (true once
// after one or more upgrade lines) and upgrades in place (upgrade.h), so
// that everything before the line is done by the old program and
// everything after it by the new one.
bool take_upgrade_request();

// What has been read from the FIFO but not executed: an unfinished line,
// or what followed an upgrade line in its read (at most one read block). An upgrade carries it over;
// the first drain of the new program executes it before it reads anything
// more. There is never more of it than unexecuted_input_size bytes (an
// unfinished line, or the rest of one read); restoring more keeps only that
// much.
inline constexpr size_t unexecuted_input_size = 2 * control_line_size;
std::string_view unexecuted_input(char (&room)[unexecuted_input_size]);
void restore_unexecuted_input(std::string_view bytes);

// Reads one NUL-terminated line into c; the tokenizer writes into the line,
// and c's names point into it. False for a line that is not a command.
bool parse_control_line(char* line, ControlLine& c);

// Executes one NUL-terminated line; a line that is not a command does
// nothing.
void execute_command_line(char* line);

// Tokenizer: each operation advances the cursor past what it consumed.
bool match_keyword(char*& cursor, std::string_view keyword);
char* skip_blanks(char*& cursor);
bool at_line_end(char*& cursor);
bool take_word(char*& cursor, char*& word);
bool take_number(char*& cursor, int32_t& number);
