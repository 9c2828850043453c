#pragma once
// Composing a plan step from parts, and waiting for the installed service to answer.
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::routine {

// One piece of a step: a step that does several things is built from these with in_order.
using StepAction = std::function<void()>;

// One action that calls the given parts in order, passing over empty ones; the first failure ends it.
std::function<void()> in_order(std::vector<StepAction> parts);

struct WaitDeps {
    std::function<double()> clock;      // monotonic seconds
    std::function<void(double)> sleep;  // pauses the calling thread
    // One connection attempt (1 s time-out); throws std::system_error when it fails.
    std::function<void(const std::string& host, int port)> connect;
};

// True as soon as a TCP connection to host:port succeeds; false when the time ran out.
bool wait_for_port(int port, double timeout = 30.0, const std::string& host = "127.0.0.1", const WaitDeps& deps = {});

// Waits up to OPEN_UI_WAIT_S for the web interface on `port`, logging the outcome.
bool wait_for_service(Log& log, int port, const std::function<bool(int, double)>& wait = {});

// The arguments that start the tray: "tray", with "--open-ui" on a fresh install.
std::vector<std::string> tray_args(const Answers& a);

}  // namespace orvane::install::routine
