#pragma once
// Signals that end a run (SIGINT, SIGTERM, SIGHUP and the other ending signals of posix/ending_signals.hpp;
// SIGINT, SIGTERM and SIGBREAK on Windows) become an orvane::Interrupted raised at the next safe
// point, so the release scopes run: staging folders go, a started plan rolls back, the log says why.
// SIGPIPE is ignored, so a closed output pipe is a failing write and not the end of the process.
#include <string>

namespace orvane::interruption {

// Installs the handlers for the whole process. Called once by a program's entry, before anything else.
void install_handlers();

// The number of the first ending signal received since the start (or the last clear()), else 0.
int pending() noexcept;

// Raises orvane::Interrupted when an ending signal has arrived; does nothing otherwise.
void check();

// The signal's name ("SIGINT"), or "signal N" for one without a known name.
std::string signal_name(int signo);

// Records a signal as if it had arrived (tests and callers that turn their own stop into an interruption).
void raise_pending(int signo) noexcept;

// Forgets a received signal (tests).
void clear() noexcept;

}  // namespace orvane::interruption
