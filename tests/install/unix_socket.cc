// usage: unix_socket PATH
// Binds a datagram socket to PATH (a syslog daemon's /dev/log, for the boot
// script's test), says "ready" on standard output and holds the socket until
// a signal ends it. Killed, it leaves the socket file behind with nobody
// listening, as a syslog daemon that has ended does.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fputs("usage: unix_socket PATH\n", stderr);
        return 2;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof address.sun_path) {
        fprintf(stderr, "%s: path too long\n", argv[1]);
        return 2;
    }
    strcpy(address.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror(argv[1]);
        return 1;
    }
    puts("ready");
    fflush(stdout);
    for (;;)
        pause();
}
