// Every signal handler the programs install, and what they do.
#include "cli/signals.h"

#include <csignal>
#include <initializer_list>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace cli {

namespace {

// Set by the handler; the work stops at its next safe point.
volatile std::sig_atomic_t stop_requested = 0;

// What runs before an ending signal ends the process.
bool (*ending_cleanup)() = nullptr;

#ifdef _WIN32
// Called on its own thread for a console event. The work stops at its next
// safe point and ends the process itself; the handler stays installed, so a
// second Ctrl-C cannot end it halfway through a frame, as the runtime's
// signal(), reset before each call, would let it. A closing console ends
// the process once this returns, so it waits for the work to finish first.
BOOL WINAPI on_console_event(DWORD event)
{
    stop_requested = event == CTRL_BREAK_EVENT ? SIGBREAK : SIGINT;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    Sleep(INFINITE);
    return TRUE;
}

BOOL WINAPI on_ending_event(DWORD)
{
    return ending_cleanup != nullptr && ending_cleanup() ? TRUE : FALSE;
}
#else
extern "C" void on_stop_signal(int signal)
{
    stop_requested = signal;
}

// Every signal that ends a process by default and can be caught.
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

sigset_t unblocked_signals;

extern "C" void on_ending_signal(int signal)
{
    if (ending_cleanup != nullptr)
        (void)ending_cleanup();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signal, &action, nullptr);
    (void)raise(signal);
}
#endif

} // namespace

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

void catch_stop_signals()
{
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        catch_unless_ignored(signal, on_stop_signal, SA_RESTART);
#endif
}

void on_ending_signals(bool (*cleanup)())
{
    ending_cleanup = cleanup;
#ifdef _WIN32
    // Ctrl-C that the caller disabled stays disabled: a process that ignores
    // it is not sent the event at all.
    (void)SetConsoleCtrlHandler(on_ending_event, TRUE);
#else
    for (const int signal : ending_signals)
        catch_unless_ignored(signal, on_ending_signal);
#endif
}

#ifndef _WIN32
void ignore_file_size_signal()
{
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

void hold_ending_signals()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal : ending_signals)
        (void)sigaddset(&set, signal);
    (void)sigprocmask(SIG_BLOCK, &set, &unblocked_signals);
}

void release_ending_signals()
{
    (void)sigprocmask(SIG_SETMASK, &unblocked_signals, nullptr);
}
#endif

int stop_signal()
{
    return static_cast<int>(stop_requested);
}

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
        return "SIGHUP";
#endif
#ifdef SIGBREAK
    case SIGBREAK:
        return "SIGBREAK";
#endif
    default:
        return "a signal";
    }
}

} // namespace cli
