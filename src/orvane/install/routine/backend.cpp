#include "orvane/install/routine/backend.hpp"

#include <system_error>

#include "orvane/install/routine/constants.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

PlanStep plan_step(std::string_view key, std::function<void()> perform) {
    return PlanStep{std::string(key), step_title(key), std::move(perform)};
}

Backend::Backend(platform::ExecutePtr execute, std::optional<fs::path> payload_)
    : cmd(std::move(execute), [this](const std::string& text) { log().info(text); }), payload(std::move(payload_)) {
    // Until the run hands over its log, messages go nowhere: no file is made under a name others could plant.
    placeholder_ = std::make_unique<Log>(Log::NoFile{});
    log_ = placeholder_.get();
}

}  // namespace orvane::install::routine
