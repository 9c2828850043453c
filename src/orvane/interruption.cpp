#include "orvane/interruption.hpp"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <csignal>

#include "orvane/errors.hpp"
#if !defined(_WIN32)
#include "orvane/posix/ending_signals.hpp"
#endif

namespace orvane::interruption {

namespace {

// Written by the handler, so it must be lock-free.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int signo) {
    int none = 0;
    received.compare_exchange_strong(none, signo);
}

}  // namespace

#if defined(_WIN32)

// Windows delivers Ctrl+C and Ctrl+Break through the C run-time's signal(); a broken pipe is an error
// there, never a signal.
void install_handlers() {
    for (int signo : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signo, on_signal);
}

#else

void install_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction handle {};
    handle.sa_handler = on_signal;
    sigemptyset(&handle.sa_mask);
    // Restarted calls: a run is only ever stopped at its own safe points.
    handle.sa_flags = SA_RESTART;
    // The same signals the single file's start-up program catches: any of them ends the run only after
    // the release scopes have run.
    for (int signo : posix::ending_signals()) ::sigaction(signo, &handle, nullptr);
}

#endif  // _WIN32

int pending() noexcept { return received.load(); }

void check() {
    const int signo = received.load();
    if (signo != 0) throw Interrupted{signal_name(signo), signo};
}

std::string signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#if defined(_WIN32)
        case SIGBREAK:
            return "SIGBREAK";
#else
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
#if defined(__GLIBC__)
            if (const char* abbrev = ::sigabbrev_np(signo)) return std::string("SIG") + abbrev;
#endif
            return "signal " + std::to_string(signo);
    }
}

void raise_pending(int signo) noexcept { on_signal(signo); }

void clear() noexcept { received.store(0); }

}  // namespace orvane::interruption
