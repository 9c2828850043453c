// The Windows test build leaves out the modules that read the catalogue folder and the answers; the command
// builders under test reach them only for texts these tests never look at.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/process/quiet.hpp"
#include "orvane/text/detail/store.hpp"

namespace orvane::text::detail {
std::shared_ptr<const Snapshot> ensured() {
    auto s = std::make_shared<Snapshot>();
    s->texts = std::make_shared<const Texts>();
    return s;
}
void missing(const std::string&) {}
}  // namespace orvane::text::detail

namespace orvane::install {
std::filesystem::path default_install_dir(platform::Platform, const EnvLookup&) { return "C:\\Program Files\\Orvane"; }
}  // namespace orvane::install

namespace orvane::process {
TimeoutExpired::TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout, std::string out,
                               std::string err)
    : std::runtime_error("timed out"),
      cmd_(std::move(cmd)),
      timeout_(timeout),
      out_(std::move(out)),
      err_(std::move(err)) {}
}  // namespace orvane::process
