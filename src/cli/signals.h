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

// On the signals that end a process by default and are not ignored (on
// Windows, a console interrupt), cleanup runs first, then the signal ends
// the process as it would have. On POSIX it runs inside the handler: only
// async-signal-safe calls. On Windows it runs on the handler's thread and
// ends the process itself, or returns false when it had nothing to do.
void on_ending_signals(bool (*cleanup)());
#ifndef _WIN32
// Past a file-size limit a write then fails, and is reported, instead of
// the process dying without a word.
void ignore_file_size_signal();
// Holds those signals off (their handler runs on this thread), and lets
// them in again.
void hold_ending_signals();
void release_ending_signals();
#endif

// "SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK", else "a signal".
[[nodiscard]] const char *signal_name(int signal);

} // namespace cli
