// kx log end to end, and what kx status and kx check say of logged
// services: the real client against the real supervisor, services logged
// into their files or through kxlog.
#include "kx_fixture.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

// Puts the client's path in front of the arguments, so that a case lists just what a user would
// type after it. The vector is taken by value: the insert changes a copy and leaves the caller's
// table alone.
RunResult client(std::vector<std::string> args)
{
    // The program has to be the first element, because run gets one vector for both the program
    // and its arguments.
    args.insert(args.begin(), KX_CLIENT);
    return run(args, {}, 30s);
}

// The text for a failed check. The brackets around each stream make an empty output or a missing
// last newline visible.
std::string describe(const RunResult& r)
{
    return describe_status(r.status) + "\nstdout: [" + r.out + "]\nstderr: [" + r.err + "]";
}

// Gives -1 when there is no exit code to give: a negative status, tested first because the wait
// macros would read its bits as if they were real, or a death by signal. No expected code is -1,
// so both cases fail the comparison.
int exit_code(const RunResult& r)
{
    return r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// "PREFIX from" to "PREFIX to", one a line.
std::string numbered(const std::string& prefix, int from, int to)
{
    std::string text;
    // Both ends count: 28 to 30 gives three lines, the last one ending in a newline too, as echo
    // writes it.
    for (int i = from; i <= to; ++i)
        text += prefix + " " + std::to_string(i) + "\n";
    return text;
}

// Writes "PREFIX 1" to "PREFIX count" (a pause after each when asked),
// then sleeps.
std::string numbering_run(const std::string& prefix, int count, const std::string& pause = "")
{
    // The line to standard error comes after the loop, so whoever sees it knows the script has
    // already written all its numbered lines. The final exec keeps the process alive; a script
    // that ended and was run again would number from 1 once more and spoil the exact comparisons.
    // The prefix goes into shell text as it is, so it must be a plain word.
    return "i=1; while [ $i -le " + std::to_string(count) + " ]; do echo \"" + prefix +
           " $i\"; i=$((i + 1)); " + (pause.empty() ? "" : "sleep " + pause + "; ") +
           "done\necho " + prefix + "-err >&2\nexec sleep 1000\n";
}

// Adds to the fixture a service with its own log/run, and a count of the files its logger has
// rotated away.
class ClientLog : public KxMaster {
protected:
    // Logged through kxlog with tiny files (a handful of lines each), so
    // that every few lines start a new one.
    void add_logged(const std::string& name, std::string_view run, const std::string& log_run = "")
    {
        add_service(name, run);
        fs::create_directories(service_dir(name) + "/log");
        // On failure ASSERT_TRUE leaves just this helper, and the calling test goes on. $THIS is
        // left for the shell to expand when the logger starts. A log_run given by the caller
        // replaces everything after the #! line.
        ASSERT_TRUE(write_file(service_dir(name) + "/log/run",
                               "#!/bin/sh\n" + (log_run.empty() ? "exec " + std::string(KXLOG) + " -s 64 -n 1000 " +
                                                                      rootpath("var/log/kx") + "/\"$THIS\"\n"
                                                                : log_run),
                               0755));
    }

    size_t older_files(const std::string& name)
    {
        size_t n = 0;
        // With an error code passed in, a log directory that does not exist yet gives an empty
        // walk and a count of 0, where the plain constructor would throw.
        std::error_code ec;
        // rfind from position 0 can match only at the start of the name, so this is a prefix test.
        // The bool adds 0 or 1, and "current" is not counted.
        for (auto& e : fs::directory_iterator(rootpath("var/log/kx/" + name), ec))
            n += e.path().filename().string().rfind("old.", 0) == 0;
        return n;
    }
};

TEST_F(ClientLog, LastLinesWhicheverWayTheServiceIsLogged)
{
    // Thirty lines are more than the ten shown without -n, so the default has something to leave
    // out.
    add_service("files", numbering_run("out", 30));
    add_logged("piped", numbering_run("line", 30));
    // Never started: a service that exists but has no log, which must fail differently from a name
    // nobody knows (status 1 against 4).
    add_service("never", kSleep);
    fs::create_directories(rootpath("var/log/kx/group"));
    add_service("group/web", numbering_run("web", 3));
    launch();
    ASSERT_EQ(exit_code(client({"start", "files", "piped", "group/web"})), 0);
    // Here the script's own last write is enough to wait for, since the out lines went before it.
    ASSERT_TRUE(wait_until([&] { return read_file(rootpath("var/log/kx/files.err")) == "out-err\n"; }));
    ASSERT_TRUE(wait_until([&] { return read_file(rootpath("var/log/kx/piped.err")) == "line-err\n"; }));
    ASSERT_TRUE(wait_until([&] { return exit_code(client({"log", "piped", "-n", "1"})) == 0 &&
                                        client({"log", "piped", "-n", "1"}).out == "line 30\n"; }))
        << log();
    ASSERT_GE(older_files("piped"), 3u) << "the lines do not run across files";

    // Successful calls: the option before or after the name, its value apart or attached, and
    // counts of zero and beyond the log's length. The last 25 piped lines are 196 bytes, so that
    // answer has to be put together from several files.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } const cases[] = {
        {{"log", "files"}, numbered("out", 21, 30)},
        {{"log", "-n", "3", "files"}, numbered("out", 28, 30)},
        {{"log", "files", "-n3"}, numbered("out", 28, 30)},
        {{"log", "-n", "0", "files"}, ""},
        {{"log", "-n", "100", "files"}, numbered("out", 1, 30)},
        {{"log", "-e", "files"}, "out-err\n"},
        {{"log", "-e", "piped"}, "line-err\n"},   // no log/stderr: standard error as before
        {{"log", "./files/"}, numbered("out", 21, 30)},
        {{"log", "piped"}, numbered("line", 21, 30)},
        {{"log", "-n", "25", "piped"}, numbered("line", 6, 30)},
        {{"log", "-n", "1000", "piped"}, numbered("line", 1, 30)},
        {{"log", "group/web"}, numbered("web", 1, 3)},
    };
    for (const Case& c : cases) {
        RunResult r = client(c.args);
        std::string label;
        for (auto& a : c.args)
            label += " " + a;
        EXPECT_EQ(exit_code(r), 0) << label << "\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, "") << label;
    }

    // A last line without its newline counts as a line.
    ASSERT_TRUE(write_file(rootpath("var/log/kx/gone.log"), "a\nb\nc"));
    // No service is called gone; its log file alone is enough for an answer. The client must not
    // add the newline that the file lacks.
    RunResult left = client({"log", "-n", "2", "gone"});
    EXPECT_EQ(exit_code(left), 0) << describe(left);
    EXPECT_EQ(left.out, "b\nc");

    struct Failure {
        std::vector<std::string> args;
        int status;
        std::string err;
    } const failures[] = {
        {{"log", "nosuch"}, 4, "kx: nosuch: no such service, and no log (" + rootpath("var/log/kx/nosuch.log") + ")\n"},
        {{"log", "never"}, 1, "kx: never: no log yet (" + rootpath("var/log/kx/never.log") + ")\n"},
        {{"log", "-e", "never"}, 1, "kx: never: no log yet (" + rootpath("var/log/kx/never.err") + ")\n"},
        {{"log", "/files"}, 2, "kx: /files: invalid name: is absolute (names are relative to the service root)\n"},
        {{"log"}, 2, "kx: log needs a name\n"},
        {{"log", "files", "piped"}, 2, "kx: log takes one name\n"},
        {{"log", "-n", "many", "files"}, 2, "kx: log -n needs a number of lines from 0 to 1000000000\n"},
        {{"log", "-n", "1000000001", "files"}, 2, "kx: log -n needs a number of lines from 0 to 1000000000\n"},
        {{"log", "-t", "5", "files"}, 2, "kx: log takes -n LINES, -f and -e\n"},
    };
    for (const Failure& f : failures) {
        RunResult r = client(f.args);
        std::string label;
        for (auto& a : f.args)
            label += " " + a;
        EXPECT_EQ(exit_code(r), f.status) << label << "\n" << describe(r);
        EXPECT_EQ(r.out, "") << label;
        // Usage errors print their message and then the usage text, which is cut off here. Where
        // "usage:" is not found, find gives npos and substr keeps the whole text, so the other
        // messages are compared in full.
        EXPECT_EQ(r.err.substr(0, r.err.find("usage:")), f.err) << label;
    }
}

// -f, started before the service has any log: it waits, then shows every
// line as the logger writes it, across the logger's rotations, until
// SIGTERM (status 0).
TEST_F(ClientLog, FollowsFromBeforeTheFirstLineAcrossRotations)
{
    // At 0.02 seconds a line the writing lasts at least 1.6 seconds, so the follower is at work
    // while files are being rotated.
    add_logged("piped", numbering_run("line", 80, "0.02"));
    add_service("files", numbering_run("out", 20, "0.02"));
    launch();
    SpawnOptions quiet;
    quiet.pipe_stdin = false;
    auto piped = spawn({KX_CLIENT, "log", "-f", "piped"}, quiet);
    auto files = spawn({KX_CLIENT, "log", "-n", "0", "files", "-f"}, quiet);
    ASSERT_TRUE(piped && files);
    // The service may start only after this message has been seen. Otherwise a log could exist
    // before the follower looks, and it would have nothing to wait for.
    ASSERT_TRUE(wait_until([&] { piped->read_available(); return piped->err().find("waiting") != std::string::npos; }));
    EXPECT_EQ(piped->err(), "kx: piped: no log yet; waiting for " + rootpath("var/log/kx/piped/current") + "\n");
    ASSERT_EQ(exit_code(client({"start", "piped", "files"})), 0);

    for (auto* c : {&*piped, &*files}) {
        const std::string last = c == &*piped ? "line 80\n" : "out 20\n";
        EXPECT_TRUE(wait_until([&] { c->read_available(); return c->out().ends_with(last); }, 30s))
            << c->out() << log();
        // Following has no end of its own, so the signal is sent once the last line is in. The
        // client has to turn it into a normal exit: dying of SIGTERM would fail WIFEXITED.
        ASSERT_EQ(kill(c->pid(), SIGTERM), 0);
        auto status = c->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
        c->drain();
    }
    // Comparing the whole output finds lines lost at a rotation as well as lines shown twice. The
    // 80 lines are 631 bytes, enough for more than five older files.
    EXPECT_EQ(piped->out(), numbered("line", 1, 80));
    EXPECT_GT(older_files("piped"), 5u);
    EXPECT_EQ(files->out(), numbered("out", 1, 20));
}

// A reader that goes away ends kx log -f quietly.
TEST_F(ClientLog, FollowEndsWhenItsReaderGoes)
{
    // The service never stops writing, so after head has taken its three lines the follower soon
    // writes into a pipe without a reader.
    add_service("files", "while :; do echo tick; sleep 0.05; done\n");
    launch();
    ASSERT_EQ(exit_code(client({"start", "files"})), 0);
    ASSERT_TRUE(wait_until([&] { return !read_file(rootpath("var/log/kx/files.log")).empty(); }));
    // The shell reports the status of head, the last command of the pipeline.
    RunResult r = run({"/bin/sh", "-c", std::string(KX_CLIENT) + " log -f files | head -n 3"}, {}, 30s);
    EXPECT_EQ(exit_code(r), 0) << describe(r);
    EXPECT_EQ(r.out, "tick\ntick\ntick\n");
}

// kx status: a logged service whose logger cannot run is "up, logger
// down", and up as far as the exit status goes; kx check names a log
// subdirectory without an executable run.
TEST_F(ClientLog, StatusShowsALoggerThatIsDownAndCheckALogWithoutRun)
{
    // This logger exits at once on each start, so it cannot stay up, while the service itself just
    // sleeps.
    add_logged("web", kSleep, "exit 3\n");
    add_logged("fine", kSleep);
    add_service("half", kSleep);
    fs::create_directories(service_dir("half") + "/log");
    launch();
    ASSERT_EQ(exit_code(client({"start", "web", "fine"})), 0);
    RunResult web;
    // The logger's failure takes time to show in the status, hence the polling. The reply is kept
    // outside the lambda for the message and for the exit code check after it.
    EXPECT_TRUE(wait_until([&] {
        web = client({"status", "web"});
        return web.out.find(" up, logger down ") != std::string::npos;
    })) << describe(web);
    EXPECT_EQ(exit_code(web), 0) << describe(web);
    RunResult fine = client({"status", "fine"});
    EXPECT_EQ(exit_code(fine), 0) << describe(fine);
    EXPECT_EQ(fine.out.find("logger"), std::string::npos) << fine.out;

    RunResult check = client({"check", "half", "fine"});
    EXPECT_EQ(exit_code(check), 1) << describe(check);
    // The exact comparison also proves that fine, checked in the same call, is not mentioned.
    EXPECT_EQ(check.out, "half: " + service_dir("half") + "/log/run: " + program_error_text(ENOENT) + "\n");
}

}  // namespace
}  // namespace kxe2e
