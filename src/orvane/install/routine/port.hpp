#pragma once
// The web port of a run: an existing configuration keeps its address across upgrades, and the first
// configuration text of a new data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::routine {

// The first configuration text. `host` and `data_dir` are written as escaped TOML strings; a value that no
// TOML string can hold on one line (a line break, another control character) is refused with ValueError.
std::string config_toml(const std::string& host, std::int64_t port, const std::filesystem::path& data_dir);

// ("none" | "bad" | "unset" | "set", the port when "set").
std::pair<std::string, std::optional<std::int64_t>> config_port(const std::filesystem::path& cfg);

// The text with "[server]" port = `port` added, proved by parsing it again; none when that cannot be done.
std::optional<std::string> pinned_port_text(const std::string& text, std::int64_t port);

// (the answers with the port of the existing configuration, whether the legacy port must be pinned).
std::pair<Answers, bool> settle_port(const Answers& a, const std::filesystem::path& data_dir);

// Writes the legacy port into an existing configuration file, replacing it atomically with its owner and
// mode kept; every refusal is a warning in the log.
void pin_legacy_port(const std::filesystem::path& cfg, Log& log);

}  // namespace orvane::install::routine
