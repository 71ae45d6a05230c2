// The signal handlers that the programs install.
#include "cli/signals.h"

#include <csignal>

namespace cli {

#ifndef _WIN32
// Reads the current disposition before it sets anything, and installs the handler only if that is
// not SIG_IGN; the handler's mask blocks no further signals.
void catch_unless_ignored(int signal, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    (void)sigemptyset(&action.sa_mask);
    struct sigaction old {};
    (void)sigaction(signal, nullptr, &old);
    if (old.sa_handler != SIG_IGN)
        (void)sigaction(signal, &action, nullptr);
}
#endif

} // namespace cli
