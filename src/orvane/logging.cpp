#include "orvane/logging.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace orvane {

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (auto found = spdlog::get(name)) return found;
    auto made = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_pattern("%n: %l: %v");
    // Like an unconfigured logging setup: warnings and errors reach standard error, routine lines do not.
    made->set_level(spdlog::level::warn);
    spdlog::register_logger(made);
    return made;
}

}  // namespace orvane
