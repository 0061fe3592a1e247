// Driver of bench/supervisor: runs kx.master in a sandbox root and measures
// it through its real interfaces (the control FIFO, the run programs' marks,
// the status file and /proc).
//
//   supervisor-driver KX_MASTER ROOT SERVICES
//
// ROOT must hold run.d/s0..s<SERVICES-1> and run.d/k0..k99 (these with a
// respawn file) whose run program is supervisor-mark, the FIFOs
// var/run/kx.ctl and marks, and var/log/kx.
// Everything the driver starts is in the supervisor's process group, which
// it kills at the end (and on any failure).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string root;
pid_t master = -1;
std::vector<pid_t> bare_children;   // started by the bare loops, killed by fail()
int ctl = -1;
int marks = -1;
std::string mark_buffer;

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "supervisor-driver: %s\n", what.c_str());
    if (master > 0)
        kill(-master, SIGKILL);
    for (pid_t p : bare_children)
        kill(p, SIGKILL);
    exit(1);
}

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

std::string path(const std::string& rel) { return root + "/" + rel; }

void write_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n < 0)
            fail(std::string("write: ") + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

struct Mark {
    std::string name;
    pid_t pid;
    long long ns;
};

// Next mark from a run program; fails after timeout_ms without one.
Mark next_mark(int timeout_ms = 20000)
{
    for (;;) {
        size_t nl = mark_buffer.find('\n');
        if (nl != std::string::npos) {
            std::istringstream in(mark_buffer.substr(0, nl));
            mark_buffer.erase(0, nl + 1);
            Mark m;
            in >> m.name >> m.pid >> m.ns;
            return m;
        }
        pollfd p{marks, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            fail("no mark from a run program within the deadline");
        char buf[65536];
        ssize_t n = read(marks, buf, sizeof buf);
        if (n > 0)
            mark_buffer.append(buf, static_cast<size_t>(n));
    }
}

// Waits for the next rename of the status file reported by inotify.
void wait_status_rename(int in)
{
    for (int waited = 0;; waited += 100) {
        int st;
        if (master > 0 && waitpid(master, &st, WNOHANG) == master) {
            master = -1;
            fail("kx.master ended (status " + std::to_string(st) + "); see master.log");
        }
        pollfd p{in, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r == 0 && waited >= 20000)
            fail("no status file written within the deadline");
        if (r <= 0)
            continue;
        alignas(inotify_event) char buf[4096];
        ssize_t n = read(in, buf, sizeof buf);
        for (char* q = buf; n > 0 && q < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(q);
            if (e->len > 0 && strcmp(e->name, "kx.status") == 0)
                return;
            q += sizeof(inotify_event) + e->len;
        }
    }
}

struct Footprint {
    long rss = -1, pss = -1, priv = 0;   // priv: Private_Clean + Private_Dirty
};

Footprint footprint(pid_t pid)
{
    Footprint f;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key, unit;
    long value;
    while (in >> key) {
        if (key == "Rss:" && in >> value >> unit)
            f.rss = value;
        else if (key == "Pss:" && in >> value >> unit)
            f.pss = value;
        else if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> value >> unit)
            f.priv += value;
        else
            in.ignore(1 << 20, '\n');
    }
    return f;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string name(int i) { return "s" + std::to_string(i); }

std::string lines(const char* verb, int from, int to)
{
    std::string s;
    for (int i = from; i < to; ++i)
        s += std::string(verb) + " " + name(i) + "\n";
    return s;
}

std::string lines_of(const char* verb, const char* prefix, int from, int to)
{
    std::string s;
    for (int i = from; i < to; ++i)
        s += std::string(verb) + " " + prefix + std::to_string(i) + "\n";
    return s;
}

// The services under run.d/k<N> that a respawn file keeps running, and how
// many of them are crashed for the restart figure.
constexpr int kKept = 100;
constexpr int kCrashes = 50;

// Renames of the status file seen by inotify, without waiting.
int renames_now(int in)
{
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return n;
        ssize_t got = read(in, buf, sizeof buf);
        for (char* q = buf; got > 0 && q < buf + got;) {
            auto* e = reinterpret_cast<inotify_event*>(q);
            if (e->len > 0 && strcmp(e->name, "kx.status") == 0)
                ++n;
            q += sizeof(inotify_event) + e->len;
        }
    }
}

// Passes of an idle supervisor: one quiet second first (the last writer's
// close of the FIFO may still wake it), then the renames in each of the
// given number of one-second windows.
std::vector<int> idle_wake_ups(int in, int windows)
{
    do
        usleep(1000 * 1000);
    while (renames_now(in) != 0);
    std::vector<int> counts;
    for (int i = 0; i < windows; ++i) {
        usleep(1000 * 1000);
        counts.push_back(renames_now(in));
    }
    return counts;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits until every process has ended; returns the time the last one did
// as seen by poll on its pidfd.
long long wait_all_gone(const std::vector<pid_t>& pids)
{
    std::vector<pollfd> fds;
    for (pid_t p : pids) {
        int fd = pidfd_open(p);
        if (fd < 0)
            fail("pidfd_open: " + std::string(strerror(errno)));
        fds.push_back({fd, POLLIN, 0});
    }
    size_t left = fds.size();
    long long last = 0;
    while (left > 0) {
        if (poll(fds.data(), fds.size(), 20000) <= 0)
            fail("services did not end within the deadline");
        long long t = now_ns();
        for (auto& f : fds) {
            if (f.fd >= 0 && (f.revents & POLLIN)) {
                close(f.fd);
                f.fd = -1;
                --left;
                last = t;
            }
        }
    }
    return last;
}

size_t count_in_status(const std::string& needle)
{
    std::ifstream in(path("var/run/kx.status"));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        n += line.find(needle) != std::string::npos;
    return n;
}

// One pass woken by an empty line: from the write to the status rename.
std::vector<double> pass_times_us(int in, int samples)
{
    std::vector<double> v;
    for (int i = 0; i < samples; ++i) {
        long long t0 = now_ns();
        write_all(ctl, "\n");
        wait_status_rename(in);
        v.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    return v;
}

// What the supervisor's child does, prepared in full before the process is
// created: the service directory, THIS, /dev/null, the two log files (the
// error file with O_SYNC), execve of "run". The bare loops below run this
// with each process creation primitive, without a supervisor in between.
struct BarePlan {
    std::string dir, log, err, this_entry;
    std::vector<char*> envp;
};

// Fills the plan in place: envp points into the plan's own strings.
void fill_bare_plan(BarePlan& p, const std::string& service)
{
    p.dir = path("run.d/" + service);
    p.log = path("var/log/kx/" + service + ".log");
    p.err = path("var/log/kx/" + service + ".err");
    p.this_entry = "THIS=" + service;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "THIS=", 5) != 0)
            p.envp.push_back(*e);
    p.envp.push_back(p.this_entry.data());
    p.envp.push_back(nullptr);
}

[[noreturn]] void bare_child(const BarePlan& p)
{
    if (chdir(p.dir.c_str()) != 0)
        _exit(1);
    close(0);
    close(1);
    close(2);
    if (open("/dev/null", O_RDONLY) != 0 || open(p.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) != 1 ||
        open(p.err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_SYNC, 0644) != 2)
        _exit(1);
    char run[] = "run";
    char* const argv[] = {run, nullptr};
    execve(run, argv, p.envp.data());
    _exit(127);
}

enum class Primitive { fork_call, vfork_call };
const char* primitive_name(Primitive how) { return how == Primitive::fork_call ? "fork" : "vfork"; }

pid_t bare_spawn(const BarePlan& p, Primitive how)
{
    pid_t c = how == Primitive::fork_call ? fork() : vfork();
    if (c == 0)
        bare_child(p);
    if (c < 0)
        fail(std::string("bare ") + primitive_name(how) + ": " + strerror(errno));
    bare_children.push_back(c);
    return c;
}

void end_bare_children()
{
    for (pid_t p : bare_children)
        kill(p, SIGKILL);
    for (pid_t p : bare_children)
        waitpid(p, nullptr, 0);
    bare_children.clear();
}

// n starts in a row by the driver itself, plans made beforehand: from the
// first call to the last run program's mark, in ns.
long long bare_burst(int n, Primitive how)
{
    std::vector<BarePlan> plans(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        fill_bare_plan(plans[static_cast<size_t>(i)], name(i));
    long long t0 = now_ns();
    for (const BarePlan& p : plans)
        bare_spawn(p, how);
    long long last = 0;
    for (int i = 0; i < n; ++i)
        last = std::max(last, next_mark().ns);
    end_bare_children();
    return last - t0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: supervisor-driver KX_MASTER ROOT SERVICES\n");
        return 2;
    }
    root = argv[2];
    const int services = atoi(argv[3]);
    if (services < 1000)
        fail("needs at least 1000 service directories");
    signal(SIGPIPE, SIG_IGN);

    marks = open(path("marks").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (marks < 0)
        fail("open marks: " + std::string(strerror(errno)));
    int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, path("var/run").c_str(), IN_MOVED_TO);

    master = fork();
    if (master == 0) {
        setpgid(0, 0);
        int log = open(path("master.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(master, master);
    {
        std::ofstream pg(path("master.pgid"));
        pg << master << "\n";
    }
    wait_status_rename(in);   // the first pass
    ctl = open(path("var/run/kx.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ctl < 0)
        fail("open kx.ctl: " + std::string(strerror(errno)));

    printf("kx.master benchmark, sandbox %s\n", root.c_str());
    printf("figures from CLOCK_MONOTONIC; run programs are a small C program "
           "(linked against libc, like real services) that stamps the clock first thing\n");
    {
        std::ifstream load("/proc/loadavg");
        std::string one, five;
        load >> one >> five;
        printf("machine: %ld cores online, load average %s (1 min) %s (5 min) at the start\n\n",
               sysconf(_SC_NPROCESSORS_ONLN), one.c_str(), five.c_str());
    }

    // Baseline pass with no records, for the status write estimate below.
    std::vector<double> empty_pass = pass_times_us(in, 50);

    // 1. Start latency, one start per write, 200 services accumulating.
    constexpr int kLatency = 200;
    std::vector<double> via_master;
    Footprint at10, at100, at500, at1000;
    std::map<std::string, pid_t> pid_of;
    for (int i = 0; i < kLatency; ++i) {
        std::string line = "start " + name(i) + "\n";
        long long t0 = now_ns();
        write_all(ctl, line);
        Mark m = next_mark();
        if (m.name != name(i))
            fail("unexpected mark from " + m.name);
        via_master.push_back(static_cast<double>(m.ns - t0) / 1e3);
        pid_of[m.name] = m.pid;
        if (i + 1 == 10) {
            wait_status_rename(in);
            at10 = footprint(master);
        }
        if (i + 1 == 100) {
            wait_status_rename(in);
            at100 = footprint(master);
        }
    }
    // The same run program started straight from here, the child doing what
    // the supervisor's child does, once with each primitive.
    std::vector<double> bare_by[2];
    for (Primitive how : {Primitive::fork_call, Primitive::vfork_call}) {
        for (int i = 0; i < kLatency; ++i) {
            BarePlan plan;
            fill_bare_plan(plan, name(i));
            long long t0 = now_ns();
            bare_spawn(plan, how);
            Mark m = next_mark();
            bare_by[static_cast<int>(how)].push_back(static_cast<double>(m.ns - t0) / 1e3);
            end_bare_children();
        }
    }
    double vm = percentile(via_master, 0.5), vp = percentile(via_master, 0.9);
    printf("start latency, FIFO write -> run program running (%d starts, one per write):\n",
           kLatency);
    printf("  via kx.master      median %8.1f us   p90 %8.1f us\n", vm, vp);
    for (Primitive how : {Primitive::fork_call, Primitive::vfork_call}) {
        const std::vector<double>& bare = bare_by[static_cast<int>(how)];
        double bm = percentile(bare, 0.5), bp = percentile(bare, 0.9);
        printf("  bare %-5s loop    median %8.1f us   p90 %8.1f us   kx.master - bare: "
               "median %+8.1f us  p90 %+8.1f us   target: <= +1000 us\n",
               primitive_name(how), bm, bp, vm - bm, vp - bp);
    }
    printf("\n");

    // Clear the table: stop the 200, wait for their end, collect.
    {
        std::vector<pid_t> pids;
        for (auto& [n, p] : pid_of)
            pids.push_back(p);
        write_all(ctl, lines("stop", 0, kLatency));
        wait_all_gone(pids);
        while (count_in_status(":15:") < static_cast<size_t>(kLatency))
            wait_status_rename(in);
        write_all(ctl, "gc\n");
        wait_status_rename(in);
        pid_of.clear();
    }

    // 2. 500 starts in one write, beside the same 500 starts done by a bare
    // loop of each primitive (the limit on this machine).
    {
        long long bare_ns[2];
        for (Primitive how : {Primitive::fork_call, Primitive::vfork_call})
            bare_ns[static_cast<int>(how)] = bare_burst(500, how);
        std::string burst = lines("start", 0, 500);
        long long t0 = now_ns();
        write_all(ctl, burst);
        long long last = 0;
        for (int i = 0; i < 500; ++i) {
            Mark m = next_mark();
            last = std::max(last, m.ns);
            pid_of[m.name] = m.pid;
        }
        double via = static_cast<double>(last - t0) / 1e6;
        printf("500 starts in one write (%zu bytes) -> all 500 run programs running:\n",
               burst.size());
        printf("  via kx.master      %8.1f ms   target: < 1500 ms\n", via);
        for (Primitive how : {Primitive::fork_call, Primitive::vfork_call}) {
            double bare = static_cast<double>(bare_ns[static_cast<int>(how)]) / 1e6;
            printf("  bare %-5s loop    %8.1f ms   kx.master / bare = %.2f   target: <= 1.25\n",
                   primitive_name(how), bare, via / bare);
        }
        printf("\n");
        while (count_in_status(":manual:") < 500)
            wait_status_rename(in);
        at500 = footprint(master);
    }

    // 3. 100 stops in one write, beside 100 SIGTERMs sent by the driver
    // itself to 100 run programs it started (the limit on this machine).
    {
        for (int i = 500; i < 600; ++i) {
            BarePlan plan;
            fill_bare_plan(plan, name(i));
            bare_spawn(plan, Primitive::fork_call);
            next_mark();
        }
        std::vector<pid_t> bare_pids = bare_children;
        long long b0 = now_ns();
        for (pid_t p : bare_pids)
            kill(p, SIGTERM);
        long long bare_gone = wait_all_gone(bare_pids);
        end_bare_children();
        std::vector<pid_t> pids;
        for (int i = 0; i < 100; ++i)
            pids.push_back(pid_of[name(i)]);
        long long t0 = now_ns();
        write_all(ctl, lines("stop", 0, 100));
        long long gone = wait_all_gone(pids);
        long long recorded = 0;
        while (count_in_status(":15:") < 100)
            wait_status_rename(in);
        recorded = now_ns();
        printf("100 stops in one write:\n");
        printf("  all 100 run processes ended   %8.1f ms   target: < 85 ms\n",
               static_cast<double>(gone - t0) / 1e6);
        printf("  bare loop of 100 kill()       %8.1f ms   (the same processes' end without "
               "kx.master)\n", static_cast<double>(bare_gone - b0) / 1e6);
        printf("  status file shows all reaped  %8.1f ms\n\n",
               static_cast<double>(recorded - t0) / 1e6);
    }

    // 4. 1000 services running.
    {
        write_all(ctl, lines("start", 0, 100) + lines("start", 500, 1000));
        for (int i = 0; i < 600; ++i) {
            Mark m = next_mark();
            pid_of[m.name] = m.pid;
        }
        while (count_in_status(":manual:") < 1000)
            wait_status_rename(in);
        at1000 = footprint(master);
    }
    printf("kx.master memory (smaps_rollup), services running with their records;\n"
           "PSS shares libc's pages among all processes mapping them, so it varies with\n"
           "what else runs; Private is the supervisor's own:\n");
    auto show = [](int n, const Footprint& f, const char* target) {
        printf("  %5d services   RSS %6ld kB   PSS %6ld kB   Private %6ld kB%s\n", n, f.rss, f.pss,
               f.priv, target);
    };
    show(10, at10, "");
    show(100, at100, "   target: PSS < 256 kB");
    show(500, at500, "   target: PSS < 512 kB");
    show(1000, at1000, "");
    printf("\n");

    // 5. Status file with 1000 records and 1000 links.
    {
        std::string needs;
        for (int i = 0; i < 1000; ++i)
            needs += "need " + name(i) + " " + name((i + 1) % 1000) + "\n";
        write_all(ctl, needs);
        for (;;) {
            wait_status_rename(in);
            std::ifstream f(path("var/run/kx.status"));
            std::string line;
            size_t linked = 0;
            while (std::getline(f, line))
                linked += line.back() != ':';
            if (linked == 1000)
                break;
        }
        std::vector<double> full_pass = pass_times_us(in, 50);
        std::ifstream f(path("var/run/kx.status"), std::ios::ate);
        long size = static_cast<long>(f.tellg());
        double fm = percentile(full_pass, 0.5), em = percentile(empty_pass, 0.5);
        printf("status file write, 1000 records and 1000 links (%ld bytes):\n", size);
        printf("  pass woken by an empty line, write -> rename seen by inotify, median of 50:\n");
        printf("    0 records            %8.1f us\n", em);
        printf("    1000 records+links   %8.1f us   (p90 %.1f us)\n", fm, percentile(full_pass, 0.9));
        printf("  status write estimate (difference of medians)   %8.1f us\n", fm - em);
        printf("\n");
    }

    // 6. Services kept running (run.d/k*, a respawn file each): no wake-up
    // while they idle, and a crash answered by a new run process.
    {
        write_all(ctl, lines_of("start", "k", 0, kKept));
        for (int i = 0; i < kKept; ++i) {
            Mark m = next_mark();
            pid_of[m.name] = m.pid;
        }
        // Every run lives past the least time between two starts (1 s) and
        // past quick=1, so a crash is answered at once.
        usleep(1200 * 1000);
        std::vector<int> idle = idle_wake_ups(in, 5);
        printf("%d services kept running (a respawn file each) among %d running:\n", kKept,
               services + kKept);
        printf("  idle wake-ups (status file renames), 5 windows of 1 s after a quiet second: ");
        for (int n : idle)
            printf("%d ", n);
        printf("  target: 0\n");

        std::vector<double> restart_us;
        for (int i = 0; i < kCrashes; ++i) {
            std::string k = "k" + std::to_string(i);
            long long t0 = now_ns();
            if (kill(pid_of[k], SIGKILL) != 0)
                fail("kill " + k + ": " + strerror(errno));
            Mark m = next_mark();
            if (m.name != k)
                fail("unexpected mark from " + m.name + " after the crash of " + k);
            restart_us.push_back(static_cast<double>(m.ns - t0) / 1e3);
            pid_of[k] = m.pid;
        }
        printf("  crash (SIGKILL) -> new run program running, first restart (%d crashes):\n",
               kCrashes);
        printf("    median %8.1f us   p90 %8.1f us\n", percentile(restart_us, 0.5),
               percentile(restart_us, 0.9));
        printf("    beside the start latency above: via kx.master median %.1f us, bare fork "
               "loop median %.1f us\n",
               vm, percentile(bare_by[static_cast<int>(Primitive::fork_call)], 0.5));
        printf("\ncleaning up: killing kx.master and every service it started\n");
    }

    kill(-master, SIGKILL);
    waitpid(master, nullptr, 0);
    // The killed services are orphans now; wait until init has reaped them.
    for (int i = 0; i < 400 && kill(-master, 0) == 0; ++i)
        usleep(25000);
    if (kill(-master, 0) == 0)
        printf("some processes of group %d are still being reaped\n", master);
    return 0;
}
