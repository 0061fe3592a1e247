// wolwait: waits on a UDP port for a Wake-on-LAN magic packet for one MAC
// address and ends with status 0 when it arrives. Its ending is its whole
// report; the only output is the start-up line and the command-line errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "magic.h"

namespace {

constexpr int default_port = 9;
constexpr std::size_t datagram_size = 512;

unsigned char target_mac[mac_length];
int port = default_port;
// A longer datagram is cut to this by the receive; the rest is never seen.
unsigned char datagram[datagram_size];

[[noreturn]] void usage_exit(const char* program)
{
    printf("Use: %s -m macaddress -p port\n", program);
    exit(0);
}

[[noreturn]] void fail_exit(const char* call)
{
    perror(call);
    exit(1);
}

// Reads the number the way atoi does (leading blanks, a sign, the digits,
// anything after them ignored) and returns 0 unless it names a port the
// socket can bind as written: larger numbers would otherwise be cut to 16
// bits, and 65536 would bind port 0, one the system picks.
int port_value(const char* text)
{
    long value = strtol(text, nullptr, 10);
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] != '-')
            continue;
        const char option = word[1];
        // An option without its value is as malformed as an unknown one.
        if ((option != 'm' && option != 'p') || i + 1 >= argc)
            usage_exit(argv[0]);
        const char* value = argv[++i];
        if (option == 'm') {
            if (!parse_mac(value, target_mac)) {
                printf("Wrong macaddress %s\n", value);
                usage_exit(argv[0]);
            }
        } else {
            port = port_value(value);
            if (port == 0)
                usage_exit(argv[0]);
        }
    }

    printf("Waiting for magic packet for %02x:%02x:%02x:%02x:%02x:%02x on port %d\n",
           target_mac[0], target_mac[1], target_mac[2], target_mac[3], target_mac[4],
           target_mac[5], port);
    // On a pipe stdout is fully buffered, and the receive below may block for
    // ever: whoever waits for this line must get it now.
    fflush(stdout);

    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == -1)
        fail_exit("socket");
    sockaddr_in listen_address{};
    listen_address.sin_family = AF_INET;
    listen_address.sin_port = htons(static_cast<uint16_t>(port));
    listen_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&listen_address), sizeof listen_address) == -1)
        fail_exit("bind");

    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    for (;;) {
        ssize_t n = recvfrom(fd, datagram, sizeof datagram, 0,
                             reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (n == -1) {
            sleep(1);
            continue;
        }
        if (is_magic_packet(std::span(datagram, static_cast<std::size_t>(n)), target_mac)) {
            close(fd);
            exit(0);
        }
    }
}
