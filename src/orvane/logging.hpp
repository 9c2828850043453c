#pragma once
// Module loggers: one spdlog logger per module name ("orvane.text", "orvane.config_loader", ...).
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace orvane {

// The logger of that name, created on first use (standard error sink, level warning). Safe from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

}  // namespace orvane
