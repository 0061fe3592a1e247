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
// An unfinished line read from the previous open is dropped.
void open_control();

// At most this many bytes are read by one drain, so that a writer that never
// stops (or a path that never runs empty) cannot keep the loop from reaping
// children and writing the status file.
inline constexpr size_t control_drain_limit = 16384;

// Reads what is waiting on fd in blocks, up to control_drain_limit bytes,
// and executes each complete line. An unfinished line is kept for the next
// call, and dropped when read reports that no writer is left. A byte outside
// 0x20..0x7E other than the newline drops the line so far; a line that fills
// the whole buffer loses those bytes and what follows starts a new line.
// Never blocks. True when it stopped at the limit with input possibly left,
// so the caller should come back at once instead of waiting for a signal.
bool drain_control(int fd);

// Forgets an unfinished line.
void discard_partial_line();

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
