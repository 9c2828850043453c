#pragma once
// Helpers shared by the sections of the configuration loader; not part of its interface.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvane/config_loader.hpp"
#include "orvane/logging.hpp"
#include "orvane/toml_tree.hpp"

namespace orvane::config_loader::detail {

// The module logger "orvane.config_loader".
std::shared_ptr<spdlog::logger> log();

// An environment variable, through the injected folder collaborators when they give one.
std::optional<std::string> env(const Deps& deps, const std::string& name);
fs::path cwd(const Deps& deps);
fs::path absolute_from(const fs::path& p, const Deps& deps);
fs::path repo_root(const Deps& deps);
fs::path example_path(const Deps& deps);
fs::path compute_default_config_path(const Deps& deps);
// DEFAULT_CONFIG_PATH, or the same rule applied to injected folder collaborators.
fs::path default_config(const Deps& deps);
bool regular_file_at(const fs::path& p);
// The host's zone name: /etc/timezone, else the zone the /etc/localtime link points into.
std::string real_host_timezone();

// Word form for _bool and _choice; none for kinds that never equal a word.
std::optional<std::string> word_form(const TomlValue& v);
bool is_empty_or_false(const TomlValue& v);
// Integer conversion of the lenient readers: flags, integers, finite reals (truncated, saturating) and
// integer texts (saturating); anything else unreadable.
std::optional<std::int64_t> lenient_int(const TomlValue& v);
std::optional<double> lenient_real(const TomlValue& v);
// Integer conversion of the nice and identifier rules: values beyond 64 bits are not converted.
std::optional<std::int64_t> whole_number(const TomlValue& v);
// The stripped text form of a value; none when absent or blank.
std::optional<std::string> optional_text(const TomlValue* v);

}  // namespace orvane::config_loader::detail
