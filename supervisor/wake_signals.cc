#include "wake_signals.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>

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

void sleep_until_woken()
{
    sigsuspend(&start_up_mask);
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

void wake_at(int64_t when_ms)
{
    static timer_t timer;
    static bool made = false;
    static bool unavailable = false;
    static int64_t set_for = -1;
    if (when_ms == set_for || unavailable)
        return;
    if (!made) {
        if (when_ms < 0)
            return;
        sigevent event {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGCHLD;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) < 0) {
            // Then what waits goes on at the next wake-up of another cause.
            perror("timer_create");
            unavailable = true;
            return;
        }
        made = true;
    }
    itimerspec at {};
    if (when_ms >= 0) {
        // Zero would disarm it: a time already past is the earliest moment.
        int64_t ms = when_ms > 0 ? when_ms : 1;
        at.it_value.tv_sec = static_cast<time_t>(ms / 1000);
        at.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    }
    if (timer_settime(timer, TIMER_ABSTIME, &at, nullptr) == 0)
        set_for = when_ms;
}

void reset_signals_for_child()
{
    for (int number : wake_signals)
        set_action(number, SIG_DFL);
    set_action(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &start_up_mask, nullptr);
}
