#include "wake_signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/select.h>

#include "system.h"

namespace {

constexpr int wake_signals[] = {SIGCHLD, SIGIO, SIGHUP};

// The mask found at start-up, without the wake signals: installed by every
// sleep (and for a moment when a busy pass lets pending signals in) and, in
// each child, just before its program is executed.
sigset_t start_up_mask;

volatile sig_atomic_t reopen_pending = false;

// Runs only while the wake signals are let in (the sleep, or a moment after
// a busy pass); SIGCHLD and SIGIO merely end the wait.
void note_signal(int number)
{
    if (number == SIGHUP)
        reopen_pending = true;
}

void set_action(int number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(number, &action, nullptr);
}

}  // namespace

void ignore_broken_pipes()
{
    set_action(SIGPIPE, SIG_IGN);
}

void catch_wake_signals()
{
    sigset_t wake;
    sigemptyset(&wake);
    for (int s : wake_signals) {
        set_action(s, note_signal);
        sigaddset(&wake, s);
    }
    sigprocmask(SIG_BLOCK, &wake, &start_up_mask);
    // A parent that handed these over blocked must not keep us from waking.
    for (int s : wake_signals)
        sigdelset(&start_up_mask, s);
}

bool sleep_until_woken(int64_t wake_at_ms)
{
    if (wake_at_ms < 0) {
        sigsuspend(&start_up_mask);
        return true;
    }
    // pselect installs the mask for the sleep as sigsuspend does, so a
    // signal can still only arrive in here; it only adds the time limit.
    int64_t left = wake_at_ms - monotonic_ms();
    if (left < 0)
        left = 0;
    timespec limit {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    return pselect(0, nullptr, nullptr, nullptr, &limit, &start_up_mask) != 0;
}

void take_pending_wake_signals()
{
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &start_up_mask, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

bool take_reopen_request()
{
    if (!reopen_pending)
        return false;
    reopen_pending = false;
    return true;
}

void reset_signals_for_child()
{
    for (int number : wake_signals)
        set_action(number, SIG_DFL);
    set_action(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &start_up_mask, nullptr);
}
