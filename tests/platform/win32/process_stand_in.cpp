// The Windows test build has no ICU, so the quiet runner's text functions are not built there; the time-out
// error of the Windows command execution gets a plain message instead.
#include "orvane/process/quiet.hpp"

namespace orvane::process {

TimeoutExpired::TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout, std::string out,
                               std::string err)
    : std::runtime_error("Command '" + (cmd.empty() ? std::string() : cmd.front()) + "' timed out after " +
                         std::to_string(timeout.count()) + " ms"),
      cmd_(std::move(cmd)),
      timeout_(timeout),
      out_(std::move(out)),
      err_(std::move(err)) {}

}  // namespace orvane::process
