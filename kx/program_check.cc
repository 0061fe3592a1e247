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
// the end of the line.
std::string_view interpreter_of(std::string_view head)
{
    std::string_view line = head.substr(2, head.find('\n') - 2);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t"));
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
    size_t length = interpreter.size() < sizeof program ? interpreter.size() : sizeof program - 1;
    memcpy(program, interpreter.data(), length);
    program[length] = '\0';
    if (access(program, X_OK) != 0) {
        printf("%s: %s: interpreter %s: %s\n", name, path, program, strerror(errno));
        return 1;
    }
    return 0;
}
