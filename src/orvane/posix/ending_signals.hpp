#pragma once
// The signals that end a run early: every catchable signal whose default ends the process, except those
// a fault of the process itself raises (which must end it at once) and SIGPIPE and SIGXFSZ, which the
// programs ignore so that the failing write is reported. The single file's start-up program and the
// installer both catch these, so that each removes what it unpacked however the run is stopped.
#include <signal.h>

#include <vector>

namespace orvane::posix {

inline std::vector<int> ending_signals() {
    std::vector<int> out = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                            SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT, SIGXCPU};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
    return out;
}

}  // namespace orvane::posix
