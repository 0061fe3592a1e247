/*
 * Decides whether a pid still belongs to the service process recorded earlier, using text read
 * from a /proc directory. identify_leftover first takes the process's state and start ticks from
 * its stat file, then turns the ticks into epoch seconds with the boot time held in ProcView, and
 * looks at the environment only when the times agree. read_boot_time supplies such a boot time
 * from the system-wide stat file. Nothing is kept between calls, and the parsers refuse malformed
 * numbers instead of guessing.
 */
#include "process_identity.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

// The start of a file in /proc, NUL-terminated; its length, or -1.
ssize_t read_start(const char* path, char* buffer, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    ssize_t n = 0;
    // A read may return less than was asked for, so it repeats until end of file or a full buffer;
    // one byte stays free for the NUL. Longer content is cut off without an error.
    while (got + 1 < size && (n = read(fd, buffer + got, size - 1 - got)) > 0)
        got += static_cast<size_t>(n);
    close(fd);
    if (n < 0)
        return -1;
    buffer[got] = '\0';
    return static_cast<ssize_t>(got);
}

bool parse_unsigned(std::string_view text, uint64_t& value)
{
    // The largest 64-bit value has 20 digits, so longer text is refused, even if it only has
    // leading zeros.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        // Checks before multiplying that the result fits: after 1844674407370955161 a digit 5 is
        // accepted and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The next blank-separated word of rest.
std::string_view next_word(std::string_view& rest)
{
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    // At the last word end is npos: substr then takes all that is left, and rest becomes empty.
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

bool proc_path(char (&path)[PATH_MAX], const char* proc, pid_t pid, const char* file)
{
    int n = snprintf(path, sizeof path, "%s/%d/%s", proc, static_cast<int>(pid), file);
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

enum class ThisEntry { unreadable, absent, same, other };

// The first THIS= entry of the process's environment (what getenv gives),
// read block by block: an environment may be large.
ThisEntry this_entry(const char* proc, pid_t pid, const char* name)
{
    char path[PATH_MAX];
    if (!proc_path(path, proc, pid, "environ"))
        return ThisEntry::unreadable;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ThisEntry::unreadable;
    constexpr std::string_view key = "THIS=";
    std::string_view expected = name;
    // These three variables outlive a block, so an entry split across two reads is still compared
    // correctly.
    size_t at = 0;              // bytes of the current entry seen
    bool is_this = true;        // the entry begins with THIS= so far
    bool equal = true;          // it is THIS=name so far
    ThisEntry found = ThisEntry::absent;
    char block[4096];
    ssize_t n;
    while (found == ThisEntry::absent && (n = read(fd, block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < n && found == ThisEntry::absent; ++i) {
            char c = block[i];
            if (c == '\0') {
                // The length must match too: for the name web, THIS=web ends with at = 8 = 5 + 3
                // and is the same, while THIS=we matches so far but ends at 7 and is other. An
                // entry counts only once its NUL has been read.
                if (is_this && at >= key.size())
                    found = equal && at == key.size() + expected.size() ? ThisEntry::same
                                                                        : ThisEntry::other;
                at = 0;
                is_this = equal = true;
                continue;
            }
            if (at < key.size())
                is_this = is_this && c == key[at];
            else
                equal = equal && at - key.size() < expected.size() &&
                        c == expected[at - key.size()];
            ++at;
        }
    }
    close(fd);
    return found;
}

}  // namespace

bool read_process_facts(const char* proc, pid_t pid, ProcessFacts& facts)
{
    char path[PATH_MAX];
    char text[1024];
    if (!proc_path(path, proc, pid, "stat") || read_start(path, text, sizeof text) <= 0)
        return false;
    // The command name in parentheses may hold blanks and ')': the fields
    // go on after the last ')'.
    const char* paren = strrchr(text, ')');
    if (!paren)
        return false;
    std::string_view rest(paren + 1);
    std::string_view state = next_word(rest);
    uint64_t parent;
    if (state.size() != 1 || !parse_unsigned(next_word(rest), parent))
        return false;
    // The start time is the 22nd field, the 20th after the state.
    for (int skip = 0; skip < 17; ++skip)
        next_word(rest);
    // State and parent were fields 3 and 4, so the 17 words skipped are fields 5 to 21 and the
    // next is field 22.
    uint64_t ticks;
    if (!parse_unsigned(next_word(rest), ticks))
        return false;
    facts.state = state[0];
    facts.parent = static_cast<pid_t>(parent);
    facts.start_ticks = ticks;
    return true;
}

bool read_boot_time(const char* proc, int64_t& boot_time)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/stat", proc) >= static_cast<int>(sizeof path))
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The btime line comes after one line per processor: read line by line.
    char block[4096];
    char line[128];
    size_t fill = 0;
    bool found = false;
    ssize_t n;
    while (!found && (n = read(fd, block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (block[i] != '\n') {
                // An overlong line is cut to 127 characters but still consumed up to its newline,
                // so the next line starts cleanly.
                if (fill + 1 < sizeof line)
                    line[fill++] = block[i];
                continue;
            }
            std::string_view text(line, fill);
            fill = 0;
            uint64_t value;
            constexpr std::string_view key = "btime ";
            if (text.starts_with(key) && parse_unsigned({line + key.size(), text.size() - key.size()}, value)) {
                boot_time = static_cast<int64_t>(value);
                found = true;
            }
        }
    }
    close(fd);
    return found;
}

Leftover identify_leftover(const ProcView& proc, pid_t pid, int64_t started, const char* name,
                           ProcessFacts& facts)
{
    if (pid <= 0 || !read_process_facts(proc.root, pid, facts) || has_ended(facts))
        return Leftover::gone;
    // The division drops part of a second: 12345 ticks at 100 per second count as 123, so with a
    // boot time of 1000 the process began at 1123. A recorded start of 1125 is 2 away and passes;
    // 1126 is 3 away and does not.
    int64_t began = proc.boot_time +
                    static_cast<int64_t>(facts.start_ticks / static_cast<uint64_t>(proc.ticks_per_second));
    int64_t apart = began > started ? began - started : started - began;
    if (apart > start_time_slack)
        return Leftover::other;
    // Only a THIS naming another service rejects; absent and unreadable both fall through to same.
    if (this_entry(proc.root, pid, name) == ThisEntry::other)
        return Leftover::other;
    return Leftover::same;
}
