/*
 * Derives the paths, the start command and the server's account from one Options record. Two
 * fields steer most results: dev_source moves the app, config and data paths into a source folder,
 * and frozen picks the packaged program over the environment's runtime. Nothing is cached, so a
 * changed field shows in the next call.
 */
#include "orvane/install/routine/macos/options.hpp"

#include "orvane/install/routine/macos/utilities.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

std::vector<std::string> Options::command() const {
    // With the default folders this gives /usr/local/orvane/app/orvane-core; unfrozen it gives
    // /usr/local/orvane/venv/bin/python3 -m orvane.
    if (frozen) return {detail::_s(runtime_exe())};
    return {detail::_s(runtime_exe()), std::string(MODULE_SWITCH), std::string(PACKAGE)};
}

fs::path Options::app_dir() const { return dev_source ? *dev_source : program_dir / "app"; }

fs::path Options::env_dir() const { return program_dir / std::string(ENV_DIR_NAME); }

fs::path Options::runtime_exe() const {
    if (frozen) return app_dir() / std::string(PRODUCT_EXE);
    return env_dir() / "bin" / std::string(RUNTIME_EXE_NAME);
}

fs::path Options::config() const {
    if (dev_source) return *dev_source / "config" / "local.toml";
    return data_dir / "config.toml";
}

fs::path Options::run_data_dir() const { return dev_source ? *dev_source / "data" : data_dir; }

std::optional<std::string> Options::server_account() const {
    // The order counts: agent wins over dev_source. A development daemon takes `user`, which may
    // be unset.
    if (agent) return std::nullopt;
    if (!dev_source) return std::string(SERVICE_USER);
    return user;
}

fs::path Options::server_plist() const {
    // Built from the fixed folders, not from the backend's daemon_dir and agent_dir.
    return fs::path(std::string(agent ? AGENT_DIR : DAEMON_DIR)) / (std::string(SERVICE_LABEL) + ".plist");
}

fs::path Options::tray_plist() const { return fs::path(std::string(AGENT_DIR)) / (std::string(TRAY_LABEL) + ".plist"); }

std::string describe(const Options& o) {
    auto opt = [](const auto& v) { return v ? "'" + detail::_s(*v) + "'" : std::string("None"); };
    auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
    // The fields are listed by hand, so a new one must be added here, while the defaulted == picks
    // it up by itself.
    return "Options(program_dir='" + detail::_s(o.program_dir) + "', data_dir='" + detail::_s(o.data_dir) +
           "', dev_source=" + opt(o.dev_source) + ", user=" + opt(o.user) + ", port=" + std::to_string(o.port) +
           ", lan=" + flag(o.lan) + ", agent=" + flag(o.agent) + ", env_tool='" + o.env_tool +
           "', time_server=" + opt(o.time_server) + ", tray=" + flag(o.tray) + ", start=" + flag(o.start) +
           ", uid=" + std::to_string(o.uid) + ", gid=" + std::to_string(o.gid) + ", frozen=" + flag(o.frozen) + ")";
}

}  // namespace orvane::install::routine::macos_os
