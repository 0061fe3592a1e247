#include "log_command.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel.h"
#include "exit_codes.h"
#include "log_files.h"

namespace {

// ---- the command line ----

bool parse_lines(const char* text, uint64_t& lines)
{
    if (!*text)
        return false;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > max_log_lines)
            return false;
    }
    lines = value;
    return true;
}

// ---- writing out ----

enum class Copy { done, reader_gone, failed };

// Everything from the descriptor's position to its end, to standard
// output. A reader that went away (kx log web | head) ends the command
// quietly; any other failure says so.
Copy copy_to_end(int fd, const char* path)
{
    char block[8192];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            fprintf(stderr, "kx: %s: %s\n", path, strerror(errno));
            return Copy::failed;
        }
        if (got == 0)
            return Copy::done;
        for (ssize_t put = 0; put < got;) {
            ssize_t n = write(1, block + put, static_cast<size_t>(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (errno == EPIPE)
                    return Copy::reader_gone;
                fprintf(stderr, "kx: write standard output: %s\n", strerror(errno));
                return Copy::failed;
            }
            put += n;
        }
    }
}

int status_of(Copy c)
{
    return c == Copy::failed ? exit_not_reached : exit_done;
}

struct Path {
    char text[PATH_MAX + NAME_MAX + 2];
};

Path join(const char* dir, const char* name)
{
    Path p;
    snprintf(p.text, sizeof p.text, "%s/%s", dir, name);
    return p;
}

int by_name(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// The older files of a log directory, oldest first: heap strings, ended by
// a null pointer.
char** older_files(const char* dir, size_t& count)
{
    count = 0;
    size_t capacity = 8;
    char** names = static_cast<char**>(malloc(capacity * sizeof(char*)));
    if (DIR* d = names ? opendir(dir) : nullptr) {
        while (dirent* e = readdir(d)) {
            if (!is_older_file(e->d_name))
                continue;
            if (count + 1 == capacity) {
                capacity *= 2;
                char** more = static_cast<char**>(realloc(names, capacity * sizeof(char*)));
                if (!more)
                    break;
                names = more;
            }
            names[count] = strdup(e->d_name);
            if (names[count])
                ++count;
        }
        closedir(d);
    }
    if (!names)
        return nullptr;
    qsort(names, count, sizeof(char*), by_name);
    names[count] = nullptr;
    return names;
}

void free_names(char** names)
{
    if (!names)
        return;
    for (char** n = names; *n; ++n)
        free(*n);
    free(names);
}

// The last lines, from the older files on as far back as they reach, then
// the file written now (current, left at its end for -f). current is
// opened before the older files are listed: a rotation in between then
// shows it among them too, and it is shown once, as the newest.
Copy print_tail(const LogSource& source, uint64_t lines, int current)
{
    TailScan scan;
    scan.wanted = lines;
    size_t count = 0;
    char** older = source.rotated ? older_files(source.dir, count) : nullptr;
    struct stat current_st {};
    if (current >= 0)
        fstat(current, &current_st);
    // The files scanned, newest first: current, then older ones until the
    // start of the lines wanted is found, which is then in the last one.
    int* fds = static_cast<int*>(malloc((count + 1) * sizeof(int)));
    Path* paths = static_cast<Path*>(malloc((count + 1) * sizeof(Path)));
    if (!fds || !paths) {
        fputs("kx: out of memory\n", stderr);
        exit(exit_not_reached);
    }
    size_t scanned = 0;
    Copy result = Copy::done;
    auto scan_one = [&](int fd, const Path& path) {
        fds[scanned] = fd;
        paths[scanned++] = path;
        if (!scan_back(fd, scan)) {
            fprintf(stderr, "kx: %s: %s\n", path.text, strerror(errno));
            result = Copy::failed;
        }
    };
    if (current >= 0)
        scan_one(current, join(source.dir, source.file));
    for (size_t i = count; i-- > 0 && !scan.reached && result == Copy::done;) {
        Path path = join(source.dir, older[i]);
        int fd = open(path.text, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        bool usable = fd >= 0 && fstat(fd, &st) == 0 &&
                      !(current >= 0 && st.st_dev == current_st.st_dev && st.st_ino == current_st.st_ino);
        if (usable)
            scan_one(fd, path);
        else if (fd >= 0)
            close(fd);   // current itself; a file removed meanwhile is not opened
    }
    for (size_t i = scanned; i-- > 0 && result == Copy::done;) {
        off_t from = i + 1 == scanned && scan.reached ? scan.offset : 0;
        if (lseek(fds[i], from, SEEK_SET) < 0) {
            fprintf(stderr, "kx: %s: %s\n", paths[i].text, strerror(errno));
            result = Copy::failed;
        } else {
            result = copy_to_end(fds[i], paths[i].text);
        }
    }
    for (size_t i = 0; i < scanned; ++i)
        if (fds[i] != current)
            close(fds[i]);
    free(fds);
    free(paths);
    free_names(older);
    return result;
}

// ---- following ----

volatile sig_atomic_t stop_asked = 0;

void note_stop(int) { stop_asked = 1; }

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals are caught and blocked but while waiting, so none can
// come between a look at the files and the wait. The mask to wait with.
sigset_t catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : stop_signals) {
        sigaction(s, &action, nullptr);
        sigaddset(&stops, s);
    }
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    for (int s : stop_signals)
        sigdelset(&waiting, s);
    return waiting;
}

struct Follower {
    const LogSource* source;
    Path path;                 // the file written now
    Path parent;               // the directory that holds source->dir
    int inotify = -1;
    int dir_watch = -1;        // creations and renames in source->dir
    int parent_watch = -1;     // the creation of source->dir, while it is missing
    int file_watch = -1;       // writes to the file followed
    int fd = -1;               // the file followed, or -1 while there is none
    struct stat st {};         // its identity
};

constexpr uint32_t dir_events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

// Without inotify (no instance left for this user) the follower looks
// once a second instead.
constexpr int look_again_ms = 1000;

void watch_directories(Follower& f)
{
    if (f.dir_watch >= 0 || f.inotify < 0)
        return;
    f.dir_watch = inotify_add_watch(f.inotify, f.source->dir, dir_events);
    if (f.dir_watch >= 0) {
        if (f.parent_watch >= 0)
            inotify_rm_watch(f.inotify, f.parent_watch);
        f.parent_watch = -1;
    } else if (f.parent_watch < 0) {
        f.parent_watch = inotify_add_watch(f.inotify, f.parent.text, IN_CREATE | IN_MOVED_TO);
    }
}

void watch_file(Follower& f)
{
    if (f.inotify < 0)
        return;
    if (f.file_watch >= 0)
        inotify_rm_watch(f.inotify, f.file_watch);
    f.file_watch = f.fd >= 0 ? inotify_add_watch(f.inotify, f.path.text, IN_MODIFY) : -1;
}

// What was added to the file followed since the last look; a file cut
// short (copied and truncated by hand) is read again from its start.
Copy read_on(Follower& f)
{
    if (f.fd < 0)
        return Copy::done;
    struct stat now {};
    off_t at = lseek(f.fd, 0, SEEK_CUR);
    if (fstat(f.fd, &now) == 0 && at > now.st_size)
        lseek(f.fd, 0, SEEK_SET);
    return copy_to_end(f.fd, f.path.text);
}

// One look: new lines of the file followed, and, when another file has
// taken its name (the logger rotated it, or it was created), the rest of
// the old one and then the new one from its start.
Copy look(Follower& f)
{
    watch_directories(f);
    Copy c = read_on(f);
    if (c != Copy::done)
        return c;
    struct stat now {};
    if (stat(f.path.text, &now) != 0)
        return Copy::done;
    if (f.fd >= 0 && now.st_dev == f.st.st_dev && now.st_ino == f.st.st_ino)
        return Copy::done;
    int fd = open(f.path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Copy::done;   // gone again: the next event brings it back
    if (f.fd >= 0) {
        // Nothing is written to a file once it is renamed; what came just
        // before is still to be shown.
        c = read_on(f);
        close(f.fd);
    }
    f.fd = fd;
    fstat(fd, &f.st);
    watch_file(f);
    return c == Copy::done ? read_on(f) : c;
}

bool wait_for_change(Follower& f, const sigset_t& waiting)
{
    pollfd p {f.inotify, POLLIN, 0};
    timespec a_while {look_again_ms / 1000, 0};
    int r = f.inotify >= 0 ? ppoll(&p, 1, nullptr, &waiting) : ppoll(nullptr, 0, &a_while, &waiting);
    if (r < 0 && errno != EINTR) {
        fprintf(stderr, "kx: poll: %s\n", strerror(errno));
        return false;
    }
    alignas(inotify_event) char events[4096];
    while (f.inotify >= 0 && read(f.inotify, events, sizeof events) > 0) {
    }
    return true;
}

int follow(const LogSource& source, int current)
{
    sigset_t waiting = catch_stop_signals();
    Follower f;
    f.source = &source;
    f.path = join(source.dir, source.file);
    snprintf(f.parent.text, sizeof f.parent.text, "%s", source.dir);
    if (char* slash = strrchr(f.parent.text, '/'))
        *slash = '\0';
    f.inotify = open_inotify();
    f.fd = current;
    if (current >= 0) {
        fstat(current, &f.st);
        watch_file(f);
    }
    int result = exit_done;
    while (!stop_asked) {
        Copy c = look(f);
        if (c != Copy::done) {
            result = status_of(c);
            break;
        }
        if (!wait_for_change(f, waiting)) {
            result = exit_not_reached;
            break;
        }
    }
    if (f.fd >= 0)
        close(f.fd);
    if (f.inotify >= 0)
        close(f.inotify);
    return result;
}

}  // namespace

LogArguments parse_log_arguments(int argc, char** argv, int word_at, LogRequest& request,
                                 const char*& why)
{
    const char* name = nullptr;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        if (i == word_at)
            continue;
        const char* arg = argv[i];
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            if (name) {
                why = "log takes one name";
                return LogArguments::usage;
            }
            name = arg;
        } else if (strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            return LogArguments::help;
        } else if (strcmp(arg, "-f") == 0) {
            request.follow = true;
        } else if (strcmp(arg, "-e") == 0) {
            request.err = true;
        } else if (strncmp(arg, "-n", 2) == 0) {
            const char* value = arg[2] ? arg + 2 : (i + 1 < argc && i + 1 != word_at ? argv[++i] : nullptr);
            if (!value || !parse_lines(value, request.lines)) {
                why = "log -n needs a number of lines from 0 to 1000000000";
                return LogArguments::usage;
            }
        } else {
            why = "log takes -n LINES, -f and -e";
            return LogArguments::usage;
        }
    }
    if (!name) {
        why = "log needs a name";
        return LogArguments::usage;
    }
    request.typed = name;
    if (!canonical_name(name, request.name, why))
        return LogArguments::bad_name;
    return LogArguments::run;
}

int show_log(const LogRequest& request)
{
    LogSource source;
    LogFound found = find_log(request.name, request.err, source);
    Path path = join(source.dir, source.file);
    if (found == LogFound::unknown) {
        fprintf(stderr, "kx: %s: no such service, and no log (%s)\n", request.name, path.text);
        return exit_unknown;
    }
    if (found == LogFound::no_log_yet) {
        if (!request.follow) {
            fprintf(stderr, "kx: %s: no log yet (%s)\n", request.name, path.text);
            return exit_not_reached;
        }
        fprintf(stderr, "kx: %s: no log yet; waiting for %s\n", request.name, path.text);
    }
    int current = open(path.text, O_RDONLY | O_CLOEXEC);
    if (current < 0 && errno != ENOENT) {
        fprintf(stderr, "kx: %s: %s\n", path.text, strerror(errno));
        return exit_not_reached;
    }
    Copy printed = print_tail(source, request.lines, current);
    if (printed == Copy::done && request.follow)
        return follow(source, current);
    if (current >= 0)
        close(current);
    return status_of(printed);
}
