// The signal handlers that the programs install.
#pragma once

namespace cli {

#ifndef _WIN32
// Sets handler for signal, with the sigaction flags given, unless the caller
// ignores the signal: one ignored, as nohup ignores SIGHUP, stays ignored.
void catch_unless_ignored(int signal, void (*handler)(int), int flags = 0);
#endif

} // namespace cli
