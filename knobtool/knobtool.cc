// knobtool: issues one request to the front-panel driver and reports it.
// Every message goes to standard output. A wrong command line ends with the
// usage page and status 0 before the device is opened; otherwise the exit
// status is the raw result of the request.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "command_table.h"

namespace {

constexpr const char* version = "1.1 (2015-11-02)";

[[noreturn]] void show_usage()
{
    puts("A tool to control the /dev/btncpy device on a ZyXEL nas.\n"
         "version 1.1 (2015-11-02)\n"
         "\n"
         "Usage: knobtool <options> command <args>\n"
         "Commands:");
    for (const CommandSpec* row = command_table; row->request != 0; ++row)
        printf("\t%s %s\n", row->keyword, row->help);
    puts("Options:\n"
         "\t-d <devicenode>: Alternate device node to use.\n"
         "\t\tBy default /dev/btncpy. Should be /dev/gpio on a NAS5xx\n"
         "\t-q: Quiet mode.\n"
         "\t-v: Print version and exit.\n"
         "\t-h: This page.\n"
         "\n"
         "Note: not all devices support all commands");
    exit(0);
}

// What atoi does on a 64-bit glibc, without atoi's undefined behaviour for
// numbers that do not fit: the value is cut to its low 32 bits. strtoll, not
// strtol: long has 32 bits on the box and would saturate instead.
int32_t integer_argument(const char* word)
{
    return static_cast<int32_t>(strtoll(word, nullptr, 10));
}

// The exit status is the low eight bits of the result, so an error number
// that is a multiple of 256 would end a failed request with status 0.
int failure_status(int32_t result)
{
    return (result & 0xFF) == 0 ? 255 : result;
}

}  // namespace

int main(int argc, char** argv)
{
    // Points at argv or the default: argv outlives the run, so nothing is copied.
    const char* device_path = "/dev/btncpy";
    bool quiet = false;
    const CommandSpec* selected_command = nullptr;
    ArgValues arg_values = {0, 0, 0, 0};
    int32_t args_given = 0;

    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] == '-') {
            switch (word[1]) {
            case 'h':
            case '?':
                show_usage();
            case 'q':
                quiet = true;
                break;
            case 'v':
                puts(version);
                return 0;
            case 'd':
                if (i + 1 >= argc) {
                    puts("-d needs an argument");
                    show_usage();
                }
                device_path = argv[++i];
                break;
            default:
                // A lone "-" reports its terminating NUL, byte for byte.
                printf("Unknown option %c\n", word[1]);
                show_usage();
            }
        } else if (!selected_command) {
            selected_command = find_command(word);
            if (!selected_command)
                show_usage();
        } else {
            if (args_given >= selected_command->arg_count)
                printf("%s doesn't take %d args\n", selected_command->keyword, args_given + 1);
            if (args_given < 4)
                arg_values[args_given] = integer_argument(word);
            ++args_given;
        }
    }
    if (!selected_command)
        show_usage();
    if (args_given != selected_command->arg_count) {
        printf("%s needs %d arguments\n", selected_command->keyword, selected_command->arg_count);
        show_usage();
    }

    const int fd = open(device_path, O_RDWR);
    if (fd < 0) {
        if (!quiet)
            printf("Cannot open %s. Error %d\n", device_path, fd);
        return fd;
    }
    const int32_t result = issue_request(fd, *selected_command, arg_values);
    close(fd);

    if (selected_command->returns_value) {
        if (!quiet)
            printf("Return value is %d\n", result);
        return result;
    }
    if (result == 0) {
        if (!quiet)
            puts("Succeeded");
        return 0;
    }
    if (!quiet)
        printf("Failed. Error %d\n", result);
    return failure_status(result);
}
