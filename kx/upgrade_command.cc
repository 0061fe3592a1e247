/*
 * Asks the supervisor over its control FIFO to execute itself again and finds out how that went.
 * The request travels with a token made for this call; the watch is started first, then the FIFO
 * is opened and both lines are written at once. follow then reads picture after picture until
 * upgrade_outcome finds the token and judges the mark behind it, the lock is given up or the time
 * runs out. report turns an outcome into a message and an exit status.
 */
#include "upgrade_command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel.h"
#include "exit_codes.h"
#include "master_command.h"
#include "protocol/control_words.h"
#include "protocol/paths.h"
#include "protocol/state_line.h"

namespace {

void stop_watch(StatusWatch& watch)
{
    if (!polling(watch))
        close(watch.fd);
}

int not_running(const char* why)
{
    fprintf(stderr, "kx: kx.master is not running (%s: %s)\n", control_path, why);
    return exit_not_running;
}

// The request and its mark, as one write: no other writer's line can come
// between them, so the supervisor's outcome mark is listed right after ours.
bool send_request(int fd, const char* token, int64_t deadline)
{
    char lines[128 + max_mark_length];
    size_t n = format_control_line({ControlWord::upgrade, 0, nullptr, nullptr}, lines, sizeof lines);
    n += format_control_line({ControlWord::mark, 0, token, nullptr}, lines + n, sizeof lines - n);
    return write_lines(fd, {lines, n}, deadline);
}

int report(UpgradeOutcome outcome, int error)
{
    switch (outcome) {
    case UpgradeOutcome::upgraded: {
        bool held;
        pid_t pid = lock_holder(lock_path, held);
        // The pid is only extra information: when the lock shows no holder, the upgrade still
        // counts as done.
        if (pid > 0)
            printf("kx.master: upgraded (pid %d)\n", static_cast<int>(pid));
        else
            puts("kx.master: upgraded");
        return exit_done;
    }
    case UpgradeOutcome::failed:
        fprintf(stderr, "kx: kx.master cannot upgrade: %s (see its log); it runs on as before\n",
                strerror(error));
        return exit_not_reached;
    case UpgradeOutcome::ignored:
        fputs("kx: kx.master took the request and did not upgrade: it is a version without "
              "upgrades; stop it and start it again\n", stderr);
        return exit_not_reached;
    case UpgradeOutcome::pending: break;
    }
    return exit_not_reached;
}

// result stays -1 while undecided. A negative deadline never times out, and a wait that returns
// false early only starts another round.
int follow(StatusWatch& watch, const char* token, const WaitOptions& options, int64_t deadline)
{
    StatusPicture picture;
    int result = -1;
    while (result < 0) {
        // Remembered before the wait, so the comparison at the end of the round shows whether the
        // count moved meanwhile. That alone does not settle it: the lock must also be found free.
        uint64_t lock_closes = watch.lock_closes;
        int error = 0;
        UpgradeOutcome outcome = UpgradeOutcome::pending;
        // An unreadable picture is waited through like an old one: the
        // next pass replaces it.
        if (read_picture(picture))
            outcome = upgrade_outcome(picture, token, error);
        if (outcome != UpgradeOutcome::pending) {
            result = report(outcome, error);
        } else if (!wait_event(watch, deadline) && deadline >= 0 && now_ms() >= deadline) {
            if (!supervisor_running(control_path, lock_path))
                result = not_running("it went away");
            else {
                fprintf(stderr, "kx: no outcome of the upgrade after %g s (see kx.master's log)\n",
                        static_cast<double>(options.timeout_ms) / 1000);
                result = exit_not_reached;
            }
        } else if (watch.lock_closes != lock_closes && !lock_held(lock_path)) {
            // The program executed ended at once (one that cannot take
            // over, such as a version without upgrades).
            fputs("kx: kx.master ended during the upgrade (see its log)\n", stderr);
            result = exit_not_running;
        }
    }
    free_picture(picture);
    return result;
}

}  // namespace

UpgradeOutcome upgrade_outcome(const StatusPicture& picture, std::string_view token, int& error)
{
    if (!picture.from_state)
        return UpgradeOutcome::pending;
    bool after_token = false;
    for (std::string_view mark : picture.marks) {
        if (after_token) {
            if (mark == upgraded_mark)
                return UpgradeOutcome::upgraded;
            std::string_view failed = mark.substr(0, upgrade_failed_mark.size());
            if (failed == upgrade_failed_mark && mark.size() > failed.size() &&
                mark[failed.size()] == '=') {
                // A failed mark ending in "=13" gives 1, then 13. Stopping once error reaches
                // 100000 caps it at 999999, so a long number cannot overflow the int.
                error = 0;
                for (size_t i = failed.size() + 1; i < mark.size() && error < 100000; ++i)
                    error = mark[i] >= '0' && mark[i] <= '9' ? error * 10 + (mark[i] - '0') : error;
                return UpgradeOutcome::failed;
            }
            return UpgradeOutcome::ignored;
        }
        // Set anew for each mark, so only the one directly behind the token is judged; the block
        // above returns in that round.
        after_token = mark == token;
    }
    // A token with nothing behind it means the request was read and left no outcome, as the
    // request stands before the token in the same write.
    return after_token ? UpgradeOutcome::ignored : UpgradeOutcome::pending;
}

int request_upgrade(const WaitOptions& options)
{
    StatusWatch watch;
    start_watch(watch, status_path, lock_path);
    collect_events(watch);
    int fd;
    int result;
    switch (open_fifo(control_path, fd)) {
    case FifoOpen::ok: break;
    case FifoOpen::failed:
        // The message comes before stop_watch, whose close could change errno.
        fprintf(stderr, "kx: %s: %s\n", control_path, strerror(errno));
        stop_watch(watch);
        return exit_not_reached;
    case FifoOpen::no_reader: stop_watch(watch); return not_running("nobody reads the FIFO");
    case FifoOpen::missing: stop_watch(watch); return not_running("no FIFO");
    case FifoOpen::not_fifo: stop_watch(watch); return not_running("not a FIFO");
    }
    // Unique among the clients of the box: the pid and the time.
    char token[max_mark_length + 1];
    snprintf(token, sizeof token, "kx-upgrade.%d.%lld", static_cast<int>(getpid()),
             static_cast<long long>(now_ms()));
    // A timeout of 0 or less gives -1, waiting without limit; the write alone is still bounded, by
    // 5 s in that case.
    int64_t deadline = options.timeout_ms > 0 ? now_ms() + options.timeout_ms : -1;
    bool sent = send_request(fd, token, deadline < 0 ? now_ms() + 5000 : deadline);
    // close may overwrite errno, and the cases below need the write's own error: EPIPE means the
    // reader left after the open.
    int write_error = errno;
    close(fd);
    if (!sent)
        result = write_error == EPIPE ? not_running("it went away") : exit_not_reached;
    else if (!options.wait)
        result = exit_done;
    else
        result = follow(watch, token, options, deadline);
    if (!sent && write_error != EPIPE)
        fprintf(stderr, "kx: %s: %s\n", control_path, strerror(write_error));
    stop_watch(watch);
    return result;
}
