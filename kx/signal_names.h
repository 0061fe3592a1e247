// Signal names without strsignal or sigabbrev_np, whose texts and
// availability differ between C libraries; the numbers come from the
// system's own macros, so the table is right on every architecture.
#pragma once

// "HUP", "SIGHUP", "hup" or a decimal number from 0 to NSIG - 1; -1 when
// the text names no signal.
int signal_number(const char* text);
// The short name ("HUP") of a signal number, or nullptr.
const char* signal_name(int number);
