// Services logged through a logger of their own (log/run): the pipe the
// supervisor holds, what the children get, where run, finish and standard
// error write, and that no line is lost or written twice when the logger,
// the service or both are restarted while lines flow. The logger is the
// real kxlog.
#include "kx_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

std::string kxlog_path() { return KXLOG; }

std::string log_dir_of(const std::string& name) { return rootpath("var/log/kx/" + name); }

// The logger every test here uses unless it needs another: kxlog with small
// files, so that lines run across rotations, and enough of them kept.
std::string kxlog_run(const std::string& before = "")
{
    return before + "exec " + kxlog_path() + " -s 16384 -n 1000 " + rootpath("var/log/kx") + "/\"$THIS\"\n";
}

// The whole log of a kxlog directory, oldest file first.
std::string whole_log(const std::string& dir)
{
    std::vector<std::string> old;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("old.", 0) == 0)
            old.push_back(e.path().string());
    std::sort(old.begin(), old.end());
    std::string text;
    for (auto& f : old)
        text += read_file(f);
    return text + read_file(dir + "/current");
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The services below write "line B I end": line I of their run number B.
// A logger that is stopped ends the line it has read only in part (its
// first piece, without " end") and the next logger writes the rest as a
// line of its own: the two pieces, one after the other, are one line.
// Every run's lines must be there from its first on, in order, each once;
// complete_runs of them to their last, count.
struct Written {
    int run;
    int index;
};

std::string check_lines(const std::vector<std::string>& raw, int runs, int complete_runs, int count)
{
    std::vector<Written> got;
    for (size_t i = 0; i < raw.size(); ++i) {
        std::string line = raw[i];
        if (!line.ends_with(" end") && i + 1 < raw.size())
            line += raw[++i];
        Written w {};
        char tail[8] = "";
        if (sscanf(line.c_str(), "line %d %d %7s", &w.run, &w.index, tail) != 3 ||
            std::string(tail) != "end" || !line.ends_with(" end"))
            return "unexpected line [" + line + "] at " + std::to_string(i);
        got.push_back(w);
    }
    size_t at = 0;
    for (int run = 0; run < runs; ++run) {
        int next = 0;
        while (at < got.size() && got[at].run == run) {
            if (got[at].index != next)
                return "run " + std::to_string(run) + ": line " + std::to_string(got[at].index) +
                       " where " + std::to_string(next) + " was due";
            ++next;
            ++at;
        }
        if (run < complete_runs && next != count)
            return "run " + std::to_string(run) + " has " + std::to_string(next) + " of " +
                   std::to_string(count) + " lines";
    }
    if (at != got.size())
        return "line of run " + std::to_string(got[at].run) + " out of order at " + std::to_string(at);
    return "";
}

// A run program that writes count lines "line B I end", B counted up from
// 0 by each start, each line one write, pausing every hundred lines; then
// it touches written.B and sleeps.
std::string writer_run(int count, const std::string& pause = "0.01")
{
    return "b=$(cat runs 2>/dev/null || echo 0); echo $((b + 1)) > runs\n"
           "i=0\n"
           "while [ $i -lt " + std::to_string(count) + " ]; do\n"
           "    echo \"line $b $i end\"; i=$((i + 1))\n"
           "    [ $((i % 100)) = 0 ] && sleep " + pause + "\n"
           "done\n"
           ": > written.$b\n"
           "exec sleep 1000\n";
}

std::vector<std::string> links_of(pid_t pid)
{
    std::vector<std::string> links;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        links.push_back(fs::read_symlink(e.path(), ec).string());
    return links;
}

std::string link_of(pid_t pid, int fd)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

class Logged : public KxMaster {
protected:
    // A service directory with run, log/run and optionally finish.
    void add_logged(const std::string& name, std::string_view run, const std::string& log_run,
                    std::optional<std::string_view> finish = std::nullopt)
    {
        add_service(name, run, finish);
        fs::create_directories(service_dir(name) + "/log");
        ASSERT_TRUE(write_file(service_dir(name) + "/log/run", "#!/bin/sh\n" + log_run, 0755));
    }

    // The pid of the logger once it is kxlog with its log open, its
    // signals handled by then (before, SIGTERM would end the shell of
    // log/run or kxlog before it read anything); -1 if it does not get so
    // far.
    pid_t running_kxlog(const std::string& name)
    {
        pid_t pid = -1;
        const std::string current = log_dir_of(name) + "/current";
        bool found = wait_until([&] {
            pid = logger_pid(name);
            if (pid <= 0)
                return false;
            auto links = links_of(pid);
            return std::find(links.begin(), links.end(), current) != links.end();
        });
        return found ? pid : -1;
    }

    // From the latest "NAME: started logger pid N" line; -1 if none.
    pid_t logger_pid(const std::string& name)
    {
        std::istringstream in(log());
        pid_t found = -1;
        const std::string prefix = name + ": started logger pid ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                found = static_cast<pid_t>(std::stol(line.substr(prefix.size())));
        return found;
    }
};

TEST_F(Logged, TwoDescriptorsPerLoggedServiceAndEveryChildGetsOnlyItsThree)
{
    add_probe_service("plain", /*run_pauses=*/true, /*with_finish=*/false);
    // A line first: the probe that stands in for the logger reads a byte
    // before it reports.
    add_logged("web", "echo hello\nexec " + probe_path() + " " + out_dir() + "/web.run pause\n",
               "exec " + probe_path() + " " + out_dir() + "/web.logger pause\n");
    launch();
    const int held = count_fds(kx->pid());
    send("start plain\n");
    ASSERT_NE(wait_report(out_dir() + "/plain.run"), "") << log();
    EXPECT_EQ(count_fds(kx->pid()), held) << "a service without log/run costs no descriptor";

    send("start web\n");
    const std::string run = wait_report(out_dir() + "/web.run");
    const std::string logger = wait_report(out_dir() + "/web.logger");
    ASSERT_NE(run, "") << log();
    ASSERT_NE(logger, "") << log();
    EXPECT_EQ(count_fds(kx->pid()), held + 2);
    EXPECT_LT(log().find("web: started logger pid "), log().find("web: started pid ")) << log();

    for (const std::string* report : {&run, &logger}) {
        EXPECT_EQ(probe_value(*report, "fds"), "0,1,2");
        EXPECT_EQ(probe_value(*report, "this"), "web");
        EXPECT_EQ(probe_value(*report, "blocked"), "");
        EXPECT_EQ(probe_value(*report, "ignored"), "");
    }
    EXPECT_EQ(probe_value(logger, "cwd"), fs::canonical(service_dir("web") + "/log").string());
    EXPECT_EQ(probe_value(logger, "stdin"), "data");

    // The run writes into the pipe whose other end is the logger's input,
    // and both ends are the supervisor's two new descriptors; the logger
    // writes where the supervisor does.
    const pid_t run_pid = std::stoi(probe_value(run, "pid"));
    const pid_t logger_process = std::stoi(probe_value(logger, "pid"));
    const std::string pipe = link_of(run_pid, 1);
    EXPECT_TRUE(pipe.starts_with("pipe:")) << pipe;
    EXPECT_EQ(link_of(logger_process, 0), pipe);
    auto master_links = links_of(kx->pid());
    EXPECT_EQ(std::count(master_links.begin(), master_links.end(), pipe), 2);
    EXPECT_EQ(link_of(run_pid, 2), rootpath("var/log/kx/web.err"));
    EXPECT_EQ(link_of(logger_process, 1), link_of(kx->pid(), 2));
    EXPECT_EQ(link_of(logger_process, 2), link_of(kx->pid(), 2));
    EXPECT_FALSE(fs::exists(rootpath("var/log/kx/web.log")));
}

// Standard output of run and finish goes into the pipe; standard error
// into NAME.err, or into the pipe too when log/stderr is there.
TEST_F(Logged, RunAndFinishWriteIntoThePipeAndStandardErrorWhereAsked)
{
    const std::string run = "echo run-out; echo run-err >&2; exec sleep 1000\n";
    const std::string finish = "echo finish-out; echo finish-err >&2\n";
    add_logged("web", run, kxlog_run(), finish);
    add_logged("both", run, kxlog_run(), finish);
    ASSERT_TRUE(write_file(service_dir("both") + "/log/stderr", ""));
    launch();
    auto has_all = [](const std::string& dir, std::vector<std::string> lines) {
        return wait_until([&] {
            std::string text = whole_log(dir);
            return std::all_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return text.find(l + "\n") != std::string::npos; });
        });
    };
    send("start web\nstart both\n");
    ASSERT_TRUE(wait_until([&] { return read_file(rootpath("var/log/kx/web.err")) == "run-err\n"; })) << log();
    ASSERT_TRUE(has_all(log_dir_of("both"), {"run-out", "run-err"})) << log();
    send("stop web\nstop both\n");
    ASSERT_TRUE(wait_log("web: finish process ")) << log();
    ASSERT_TRUE(wait_log("both: finish process ")) << log();
    EXPECT_TRUE(has_all(log_dir_of("web"), {"run-out", "finish-out"})) << whole_log(log_dir_of("web"));
    EXPECT_EQ(read_file(rootpath("var/log/kx/web.err")), "run-err\nfinish-err\n");
    EXPECT_TRUE(has_all(log_dir_of("both"), {"run-out", "run-err", "finish-out", "finish-err"}))
        << whole_log(log_dir_of("both"));
    for (const char* file : {"web.log", "both.log", "both.err"})
        EXPECT_FALSE(fs::exists(rootpath("var/log/kx/") + file)) << file;
}

// gc closes both ends: the logger reads what is left, sees the end of its
// input and exits, and its end is logged under the service's name; the
// supervisor holds what it held before.
TEST_F(Logged, GcEndsTheLoggerOnceItHasReadEverything)
{
    add_logged("web", "i=0; while [ $i -lt 2000 ]; do echo \"line 0 $i end\"; i=$((i + 1)); done\n",
               kxlog_run("sleep 0.5\n"));
    launch();
    const int held = count_fds(kx->pid());
    send("start web\n");
    ASSERT_TRUE(wait_exited("web")) << log();
    const pid_t logger = logger_pid("web");
    ASSERT_GT(logger, 0) << log();
    EXPECT_EQ(count_fds(kx->pid()), held + 2);
    send("gc\n");
    ASSERT_TRUE(wait_log("web: logger process " + std::to_string(logger) + " exited with status 0\n"))
        << log();
    EXPECT_EQ(check_lines(lines_of(whole_log(log_dir_of("web"))), 1, 1, 2000), "");
    EXPECT_EQ(count_fds(kx->pid()), held);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(count_in_log("web: started logger pid "), 1u) << log();
}

// The logger ended (SIGTERM) three times while the service writes: every
// line is there, in order, once.
TEST_F(Logged, LoggerEndedWhileTheServiceWritesLosesNoLine)
{
    add_logged("web", writer_run(30000), kxlog_run());
    launch();
    send("start web\n");
    for (size_t restarts = 1; restarts <= 3; ++restarts) {
        ASSERT_TRUE(wait_log_count("web: started logger pid ", restarts)) << log();
        const pid_t logger = running_kxlog("web");
        ASSERT_GT(logger, 0) << log();
        ASSERT_EQ(kill(logger, SIGTERM), 0);
        ASSERT_TRUE(wait_log("web: logger process " + std::to_string(logger) + " exited with status 0"))
            << log();
    }
    ASSERT_TRUE(wait_log_count("web: started logger pid ", 4)) << log();
    ASSERT_TRUE(wait_until([&] { return fs::exists(service_dir("web") + "/written.0"); }, 60s)) << log();
    ASSERT_TRUE(wait_until([&] { return whole_log(log_dir_of("web")).ends_with("line 0 29999 end\n"); }, 30s))
        << log();
    EXPECT_EQ(check_lines(lines_of(whole_log(log_dir_of("web"))), 1, 1, 30000), "");
}

// The service restarted twice while its logger has not yet read a byte:
// what the earlier runs wrote waits in the pipe, and a run that fills it
// waits for the logger.
TEST_F(Logged, ServiceRestartedWhileTheLoggerIsSlowLosesNoLine)
{
    add_logged("web", writer_run(1500, "0"), kxlog_run(std::string(kWaitGate)));
    launch();
    send("start web\n");
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(wait_until([&] { return fs::exists(service_dir("web") + "/written." + std::to_string(run)); }))
            << log();
        send("restart web\n");
    }
    ASSERT_TRUE(wait_log_count("web: started pid ", 3)) << log();
    EXPECT_FALSE(fs::exists(log_dir_of("web"))) << "the logger did not wait";
    ASSERT_TRUE(write_file(service_dir("web") + "/log/gate", ""));
    ASSERT_TRUE(wait_until([&] { return whole_log(log_dir_of("web")).ends_with("line 2 1499 end\n"); }, 30s))
        << log();
    EXPECT_EQ(check_lines(lines_of(whole_log(log_dir_of("web"))), 3, 3, 1500), "");
    EXPECT_EQ(count_in_log("web: started logger pid "), 1u) << log();
}

// Service and logger ended together, again and again, while lines flow:
// each run's lines up to its end are there, in order, once.
TEST_F(Logged, ServiceAndLoggerRestartedTogetherLoseNoLine)
{
    add_logged("web", writer_run(20000), kxlog_run());
    launch();
    send("start web\n");
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(wait_log_count("web: started pid ", static_cast<size_t>(round))) << log();
        ASSERT_TRUE(wait_until([&] { return whole_log(log_dir_of("web")).find("line " + std::to_string(round - 1) + " 500 end") != std::string::npos; }, 30s))
            << log();
        const pid_t logger = running_kxlog("web");
        ASSERT_GT(logger, 0) << log();
        send("restart web\n");
        ASSERT_EQ(kill(logger, SIGTERM), 0);
        ASSERT_TRUE(wait_log("web: logger process " + std::to_string(logger) + " exited")) << log();
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(service_dir("web") + "/written.3"); }, 60s)) << log();
    ASSERT_TRUE(wait_until([&] { return whole_log(log_dir_of("web")).ends_with("line 3 19999 end\n"); }, 30s))
        << log();
    EXPECT_EQ(check_lines(lines_of(whole_log(log_dir_of("web"))), 4, 0, 20000), "");
    EXPECT_TRUE(whole_log(log_dir_of("web")).find("line 3 0 end\n") != std::string::npos);
}

// A logger that cannot run is started again and again, the state file
// saying meanwhile that it is down; one that runs is named there by pid.
TEST_F(Logged, LoggerThatEndsIsStartedAgainAndShownDownMeanwhile)
{
    add_logged("web", "exec sleep 1000\n", "[ -e works ] || exit 3\n" + kxlog_run());
    launch();
    send("start web\n");
    ASSERT_TRUE(wait_log_count("web: logger process ", 2)) << log();
    EXPECT_TRUE(wait_log("web: logger process ")) << log();
    const std::string state_path = rootpath("var/run/kx.state");
    EXPECT_TRUE(wait_until([&] { return read_file(state_path).find(":logger-down\n") != std::string::npos; }))
        << read_file(state_path);
    ASSERT_TRUE(write_file(service_dir("web") + "/log/works", ""));
    const size_t starts = count_in_log("web: started logger pid ");
    ASSERT_TRUE(wait_log_count("web: started logger pid ", starts + 1)) << log();
    ASSERT_TRUE(wait_until([&] { return fs::exists(log_dir_of("web") + "/current"); })) << log();
    const std::string running = ":logger=" + std::to_string(logger_pid("web")) + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(state_path).find(running) != std::string::npos; }))
        << read_file(state_path) << log();
    EXPECT_EQ(count_in_log("exited with status 3\n"), starts) << log();
}

}  // namespace
}  // namespace kxe2e
