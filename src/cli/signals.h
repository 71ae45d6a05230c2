// The signal handlers that the programs install.
#pragma once

#include <csignal>

namespace cli {

#ifndef _WIN32
// Sets handler for signal, with the sigaction flags given, unless the caller
// ignores the signal: one ignored, as nohup ignores SIGHUP, stays ignored.
void catch_unless_ignored(int signal, void (*handler)(int), int flags = 0);
#endif

// SIGINT, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break on Windows) ask the
// work to stop at its next safe point instead of ending the process:
// stop_signal() then says which came. On Windows a closing console waits
// for the process to end itself.
void catch_stop_signals();
[[nodiscard]] int stop_signal();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK", else "a signal".
[[nodiscard]] const char *signal_name(int signal);

} // namespace cli
