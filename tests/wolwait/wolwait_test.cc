// Drives the real wolwait over UDP on 127.0.0.1. Each waiting process gets a
// port the system had free a moment before; whether it is waiting is read
// from /proc (its socket in /proc/net/udp, the call it sleeps in from
// /proc/PID/syscall), never guessed from elapsed time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "datagram.h"

using namespace testsupport;

namespace {

using namespace datagram;

const std::string program = WOLWAIT_PATH;
constexpr Mac mac_a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr const char* mac_a_text = "00:11:22:33:44:55";

std::string startup_line(const std::string& mac, int port)
{
    return "Waiting for magic packet for " + mac + " on port " + std::to_string(port) + "\n";
}

std::string usage_line() { return "Use: " + program + " -m macaddress -p port\n"; }


// A UDP socket bound to 0.0.0.0 on a port the system picked.
class HeldPort {
public:
    HeldPort()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Free when this returns; another process may still take it before wolwait
// binds it, which start_waiter notices and retries.
int free_port() { return HeldPort().port(); }

bool send_datagram(int port, const Bytes& data)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return n == static_cast<ssize_t>(data.size());
}

struct SocketState {
    int fd;    // the descriptor the process holds it under
    int port;
    unsigned long rx_queue;  // bytes the kernel holds for the socket, overhead included
};

// The bound UDP socket that pid holds, if any (an unbound one is not listed).
std::optional<SocketState> udp_socket_of(pid_t pid)
{
    std::vector<std::pair<int, unsigned long>> sockets;  // descriptor, inode
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fd_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            unsigned long inode;
            if (n > 0 && (target[n] = '\0', sscanf(target, "socket:[%lu]", &inode) == 1))
                sockets.emplace_back(atoi(e->d_name), inode);
        }
        closedir(d);
    }
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f)
        return std::nullopt;
    std::optional<SocketState> found;
    char line[512];
    while (!found && fgets(line, sizeof line, f)) {
        unsigned port;
        unsigned long rx, inode;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %*x %*x:%lx %*x:%*x %*x %*u %*d %lu", &port,
                   &rx, &inode) != 3)
            continue;
        for (auto [fd, i] : sockets)
            if (i == inode)
                found = SocketState{fd, static_cast<int>(port), rx};
    }
    fclose(f);
    return found;
}

// Asleep in a system call on that descriptor: after the bind, wolwait makes
// no other call on its socket than the receive. The call's number is not
// compared: under an emulator /proc shows the host's call, whose number
// differs from the target's.
bool blocked_on(pid_t pid, int fd)
{
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    unsigned long number, first_argument;
    return sscanf(call.c_str(), "%lu 0x%lx", &number, &first_argument) == 2 &&
           first_argument == static_cast<unsigned long>(fd);
}

// Asleep in its receive with nothing queued: every datagram sent so far has
// been taken and turned down.
bool waiting_for_packets(pid_t pid)
{
    auto s = udp_socket_of(pid);
    return s && s->rx_queue == 0 && blocked_on(pid, s->fd);
}

struct Waiter {
    Child child;
    int port = 0;
};

// Starts wolwait with args, in which "PORT" stands for a free port, and
// returns once the process sits in its receive on that port.
std::optional<Waiter> start_waiter(const std::vector<std::string>& args)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        Waiter w;
        w.port = free_port();
        std::vector<std::string> argv{program};
        for (auto a : args) {
            if (auto at = a.find("PORT"); at != std::string::npos)
                a.replace(at, 4, std::to_string(w.port));
            argv.push_back(a);
        }
        SpawnOptions o;
        o.pipe_stdin = false;
        auto c = spawn(argv, o);
        if (!c) {
            ADD_FAILURE() << "cannot start " << program;
            return std::nullopt;
        }
        w.child = std::move(*c);
        pid_t pid = w.child.pid();
        bool settled = wait_until([&] { return waiting_for_packets(pid) || !w.child.running(); });
        if (settled && w.child.running()) {
            auto s = udp_socket_of(pid);
            EXPECT_EQ(s ? s->port : -1, w.port) << "bound to another port";
            w.child.read_available();
            return w;
        }
        auto st = w.child.wait();
        w.child.drain();
        if (st && w.child.err() == "bind: " + program_error_text(EADDRINUSE) + "\n")
            continue;  // someone took the port in between
        ADD_FAILURE() << "wolwait did not start waiting: "
                      << (st ? describe_status(*st) : std::string("still running")) << "\nout: "
                      << w.child.out() << "\nerr: " << w.child.err();
        return std::nullopt;
    }
    ADD_FAILURE() << "no free port found";
    return std::nullopt;
}

// Queues one datagram while the waiter is stopped, so that its arrival can
// be seen, then lets it run. True when the waiter is back in its receive with
// the datagram taken: it turned it down.
bool stays_waiting_after(Waiter& w, const Bytes& datagram)
{
    pid_t pid = w.child.pid();
    kill(pid, SIGSTOP);
    if (!w.child.wait_stopped()) {
        ADD_FAILURE() << "did not stop";
        return false;
    }
    auto before = udp_socket_of(pid);
    bool queued = before && send_datagram(w.port, datagram) && wait_until([&] {
        auto now = udp_socket_of(pid);
        return now && now->rx_queue > before->rx_queue;
    });
    kill(pid, SIGCONT);
    if (!queued) {
        ADD_FAILURE() << "datagram never reached the socket";
        return false;
    }
    wait_until([&] { return waiting_for_packets(pid) || !w.child.running(); });
    return w.child.running() && waiting_for_packets(pid);
}

void expect_accepts(Waiter& w, const Bytes& datagram, const std::string& line)
{
    ASSERT_TRUE(send_datagram(w.port, datagram));
    auto st = w.child.wait();
    ASSERT_TRUE(st.has_value()) << "still waiting after the magic packet";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st);
    w.child.drain();
    EXPECT_EQ(w.child.out(), line);
    EXPECT_EQ(w.child.err(), "");
}

}  // namespace

TEST(WolwaitCommandLine, MalformedLinesPrintUsageAndExitZero)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string use = usage_line();
    const Case cases[] = {
        {{"-x"}, use},
        {{"-"}, use},
        {{"--"}, use},
        {{"foo", "-h"}, use},
        {{"-p", "0"}, use},
        {{"-p", "abc"}, use},
        {{"-p", ""}, use},
        {{"-p", "-m"}, use},
        {{"-m", mac_a_text, "-p", "7", "-x"}, use},
        // A value missing at the end of the line.
        {{"-p"}, use},
        {{"-m"}, use},
        {{"-port"}, use},
        {{"-m", mac_a_text, "-p"}, use},
        // Ports that cannot be bound as written.
        {{"-p", "65536"}, use},
        {{"-p", "70000"}, use},
        {{"-p", "-1"}, use},
        {{"-p", "-65527"}, use},
        {{"-p", "4294967305"}, use},
        {{"-p", "99999999999999999999999"}, use},
        // MAC texts that do not parse.
        {{"-m", "00:11:22:33:44:55:"}, "Wrong macaddress 00:11:22:33:44:55:\n" + use},
        {{"-m", "00:11:22:33:44"}, "Wrong macaddress 00:11:22:33:44\n" + use},
        {{"-m", "001122334455"}, "Wrong macaddress 001122334455\n" + use},
        {{"-m", "0x11:22:33:44:55:66"}, "Wrong macaddress 0x11:22:33:44:55:66\n" + use},
        {{"-m", ""}, "Wrong macaddress \n" + use},
        {{"-mac", "-p"}, "Wrong macaddress -p\n" + use},
        {{"-p", "9", "-m", "zz"}, "Wrong macaddress zz\n" + use},
    };
    for (const auto& k : cases) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        std::string shown;
        for (const auto& a : k.args)
            shown += " [" + a + "]";
        SCOPED_TRACE("args" + shown);
        auto r = run(argv);
        EXPECT_TRUE(r.exited(0)) << describe_status(r.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(WolwaitCommandLine, StartUpLineShowsTheMacAndPortInEffect)
{
    struct Case {
        std::vector<std::string> args;
        const char* shown;
        Mac mac;
    };
    const Case cases[] = {
        {{"-p", "PORT"}, "00:00:00:00:00:00", Mac{}},
        {{"-m", "AA:bb:0c:1:2:3", "-p", "PORT"}, "aa:bb:0c:01:02:03",
         Mac{0xaa, 0xbb, 0x0c, 0x01, 0x02, 0x03}},
        {{"-p", "PORT", "-m", "123:456:789:abc:def:1ff"}, "23:56:89:bc:ef:ff",
         Mac{0x23, 0x56, 0x89, 0xbc, 0xef, 0xff}},
        {{"-mac", "00-11-22-33-44-55", "-port", "PORT"}, mac_a_text, mac_a},
        {{"-m", "00 11 22 33 44 55", "-p", "PORT"}, mac_a_text, mac_a},
        {{"foo", "-m", mac_a_text, "bar", "-p", "PORT", "baz"}, mac_a_text, mac_a},
        {{"-m", "11:11:11:11:11:11", "-p", "1", "-m", mac_a_text, "-p", "PORT"}, mac_a_text,
         mac_a},
        // The port is read like atoi: what follows the digits is ignored.
        {{"-p", "PORTx"}, "00:00:00:00:00:00", Mac{}},
    };
    for (const auto& k : cases) {
        std::string shown;
        for (const auto& a : k.args)
            shown += " [" + a + "]";
        SCOPED_TRACE("args" + shown);
        auto w = start_waiter(k.args);
        ASSERT_TRUE(w.has_value());
        // Already on the pipe while the process waits: the line is flushed.
        EXPECT_EQ(w->child.out(), startup_line(k.shown, w->port));
        expect_accepts(*w, magic(k.mac), startup_line(k.shown, w->port));
    }
}

TEST(WolwaitCommandLine, DefaultsToPortNine)
{
    // Port 9 may be privileged or taken; the line comes first either way.
    SpawnOptions o;
    o.pipe_stdin = false;
    auto c = spawn({program, "-m", mac_a_text}, o);
    ASSERT_TRUE(c.has_value());
    const std::string line = startup_line(mac_a_text, 9);
    ASSERT_TRUE(wait_until([&] {
        c->read_available();
        return c->out().size() >= line.size() || !c->running();
    }));
    if (!c->running()) {
        auto st = c->wait();
        c->drain();
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << describe_status(*st);
        EXPECT_TRUE(c->err().starts_with("bind: ")) << c->err();
    }
    EXPECT_EQ(c->out(), line);
}

TEST(WolwaitNetwork, MagicPacketEndsItWithStatusZeroAndNoOutput)
{
    struct Case {
        const char* name;
        Bytes datagram;
    };
    const Case cases[] = {
        {"exact minimum", magic(mac_a)},
        {"longer run", ff(9) + copies(mac_a)},
        {"trailing bytes up to 512", magic(mac_a) + fill(410, 0xA5)},
        {"copies end at byte 512", ff(416) + copies(mac_a)},
        // The receive keeps the first 512 bytes, which hold the packet.
        {"600 bytes", magic(mac_a) + fill(498, 0x00)},
        {"65000 bytes", magic(mac_a) + fill(64898, 0xFF)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto w = start_waiter({"-p", "PORT", "-m", mac_a_text});
        ASSERT_TRUE(w.has_value());
        expect_accepts(*w, k.datagram, startup_line(mac_a_text, w->port));
    }
}

TEST(WolwaitNetwork, RejectedDatagramsLeaveItWaitingSilently)
{
    struct Case {
        const char* name;
        Bytes datagram;
    };
    Bytes one_differs = magic(mac_a);
    one_differs[6 + 50] ^= 0x01;
    Bytes short_by_one = magic(mac_a);
    short_by_one.pop_back();
    const Case cases[] = {
        {"five 0xFF", ff(5) + copies(mac_a)},
        {"leading foreign byte", fill(1, 0x00) + magic(mac_a)},
        {"fifteen copies", ff(6) + copies(mac_a, 15) + fill(20, 0x00)},
        {"one differing byte", one_differs},
        // Right after a datagram whose byte 101 completes the copies: a look
        // past the received length would find it still in the buffer.
        {"101 bytes", short_by_one},
        {"another MAC", magic(Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x66})},
        {"empty", Bytes{}},
        {"all 0xFF", ff(200)},
        // The copies lie past the 512 bytes that one receive keeps.
        {"copies cut off at 512", ff(450) + copies(mac_a)},
    };
    auto w = start_waiter({"-m", mac_a_text, "-p", "PORT"});
    ASSERT_TRUE(w.has_value());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(stays_waiting_after(*w, k.datagram)) << "ended or stuck";
    }
    w->child.read_available();
    EXPECT_EQ(w->child.out(), startup_line(mac_a_text, w->port));
    EXPECT_EQ(w->child.err(), "");
    expect_accepts(*w, magic(mac_a), startup_line(mac_a_text, w->port));
}

TEST(WolwaitNetwork, PortInUseFailsBindAfterTheStartUpLine)
{
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    auto r = run({program, "-m", mac_a_text, "-p", std::to_string(held.port())});
    EXPECT_TRUE(r.exited(1)) << describe_status(r.status);
    EXPECT_EQ(r.out, startup_line(mac_a_text, held.port()));
    EXPECT_EQ(r.err, "bind: " + program_error_text(EADDRINUSE) + "\n");
}

TEST(WolwaitNetwork, TerminationSignalEndsTheWait)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto w = start_waiter({"-p", "PORT"});
        ASSERT_TRUE(w.has_value());
        kill(w->child.pid(), sig);
        auto st = w->child.wait();
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == sig) << describe_status(*st);
    }
}
