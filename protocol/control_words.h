// The command lines of the control FIFO, as the client writes them and the
// supervisor reads them: the keyword at the very start of the line, in lower
// case, then (for all but gc and upgrade) one space and the arguments
// separated by blanks, then a newline. Names go as the supervisor is to use them, byte
// for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string_view>

enum class ControlWord : unsigned char { start, need, stop, restart, signal, gc, mark, upgrade };

inline constexpr std::string_view control_words[] = {"start",  "need", "stop", "restart",
                                                     "signal", "gc",   "mark", "upgrade"};

inline constexpr int control_word_count = sizeof control_words / sizeof control_words[0];

constexpr std::string_view word_of(ControlWord word)
{
    return control_words[static_cast<int>(word)];
}

// Whether the keyword is followed by a space and arguments.
constexpr bool takes_arguments(ControlWord word)
{
    return word != ControlWord::gc && word != ControlWord::upgrade;
}

// One command line:
//   start NAME, stop NAME, restart NAME   name
//   need NAME DEP                         name, dependency
//   signal NUMBER NAME                    number, name
//   gc, upgrade                           nothing
//   mark TOKEN                            name (the token; state_line.h)
struct ControlLine {
    ControlWord word = ControlWord::gc;
    int32_t number = 0;
    const char* name = nullptr;
    const char* dependency = nullptr;
};

// The line with its newline into out; its length, or 0 when it does not
// fit into size bytes.
inline size_t format_control_line(const ControlLine& c, char* out, size_t size)
{
    std::string_view w = word_of(c.word);
    int wl = static_cast<int>(w.size());
    int n;
    switch (c.word) {
    case ControlWord::gc:
    case ControlWord::upgrade: n = snprintf(out, size, "%.*s\n", wl, w.data()); break;
    case ControlWord::need:
        n = snprintf(out, size, "%.*s %s %s\n", wl, w.data(), c.name, c.dependency);
        break;
    case ControlWord::signal:
        n = snprintf(out, size, "%.*s %d %s\n", wl, w.data(), static_cast<int>(c.number), c.name);
        break;
    default: n = snprintf(out, size, "%.*s %s\n", wl, w.data(), c.name); break;
    }
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}
