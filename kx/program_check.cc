#include "program_check.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

// The #! line is short (the kernel reads at most a few hundred bytes of
// it); CRLF line ends show in the first lines as well.
constexpr size_t head_size = 4096;

size_t read_head(const char* path, char* head)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, head, head_size);
    close(fd);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// The interpreter a #! line names: after "#!" and blanks, up to a blank or
// the end of the line (empty when it names none).
std::string_view interpreter_of(std::string_view head)
{
    size_t end = head.find('\n');
    if (end == std::string_view::npos)
        end = head.size();
    size_t start = 2;
    while (start < end && (head[start] == ' ' || head[start] == '\t'))
        ++start;
    size_t stop = start;
    while (stop < end && head[stop] != ' ' && head[stop] != '\t')
        ++stop;
    return std::string_view(head.data() + start, stop - start);
}

// A relative interpreter is found from the service directory, the working
// directory of the program's exec; false when the path does not fit.
bool interpreter_path(std::string_view interpreter, const char* program_path, char* out,
                      size_t size)
{
    int n;
    const char* slash = strrchr(program_path, '/');
    if (interpreter.front() == '/' || !slash)
        n = snprintf(out, size, "%.*s", static_cast<int>(interpreter.size()), interpreter.data());
    else
        n = snprintf(out, size, "%.*s/%.*s", static_cast<int>(slash - program_path), program_path,
                     static_cast<int>(interpreter.size()), interpreter.data());
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int report_program(const char* name, const char* path)
{
    char head[head_size];
    std::string_view text(head, read_head(path, head));
    if (text.empty() || text.starts_with("\x7f" "ELF"))
        return 0;
    if (!text.starts_with("#!")) {
        printf("%s: %s: no #! line and not an ELF binary: execve cannot run it\n", name, path);
        return 1;
    }
    if (text.find("\r\n") != std::string_view::npos) {
        printf("%s: %s: CRLF line ends (the #! line names a program ending in a carriage return)\n",
               name, path);
        return 1;
    }
    std::string_view interpreter = interpreter_of(text);
    if (interpreter.empty()) {
        printf("%s: %s: the #! line names no interpreter\n", name, path);
        return 1;
    }
    char program[PATH_MAX];
    if (!interpreter_path(interpreter, path, program, sizeof program))
        errno = ENAMETOOLONG;
    else if (access(program, X_OK) == 0)
        return 0;
    printf("%s: %s: interpreter %.*s: %s\n", name, path, static_cast<int>(interpreter.size()),
           interpreter.data(), strerror(errno));
    return 1;
}
