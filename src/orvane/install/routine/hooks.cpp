// Stand-ins for the shared install steps that `run` settles the answers with, used until those steps
// are part of the build: the tray choice from the install manifest, the port from an existing
// configuration. The legacy-port pin is not available here and says so in the log.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/paths.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Answers standin_settle_tray(const Answers& a, const std::optional<fs::path>& install_dir) {
    if (a.tray()) return a;
    std::optional<bool> recorded;
    if (a.action() != "uninstall" && install_dir) {
        if (auto text = read_file(*install_dir / std::string(MANIFEST))) {
            nlohmann::json m = nlohmann::json::parse(*text, nullptr, false);
            if (m.is_object() && m.value("format", nlohmann::json()) == std::string(MANIFEST_FORMAT)) {
                auto tray = m.find("tray");
                recorded = !(tray != m.end() && tray->is_boolean() && !tray->get<bool>());
            }
        }
    }
    return a.with_tray(recorded.value_or(true));
}

std::pair<Answers, bool> standin_settle_port(const Answers& a, const fs::path& data_dir) {
    if (a.action() == "uninstall") return {a, false};
    auto text = read_file(data_dir / "config.toml");
    if (!text) return {a, false};
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(*text));
    } catch (const toml::parse_error&) {
        return {a, false};
    }
    const toml::node* server = doc.get("server");
    if (server == nullptr) return {a.with_port(paths::LEGACY_SERVER_PORT), true};
    if (!server->is_table()) return {a, false};
    const toml::node* port = server->as_table()->get("port");
    if (port == nullptr) return {a.with_port(paths::LEGACY_SERVER_PORT), true};
    if (!port->is_integer()) return {a, false};
    std::int64_t p = port->as_integer()->get();
    if (p < 1 || p > 65535) return {a, false};
    return {p == a.port() ? a : a.with_port(p), false};
}

void standin_pin_legacy_port(const fs::path& cfg, Log& log) {
    log.warn("could not keep the web port at " + std::to_string(paths::LEGACY_SERVER_PORT) + " in " + cfg.string() +
             " (this build cannot rewrite the configuration); it moves to the new default");
}

}  // namespace

RunHooks default_run_hooks() {
    RunHooks h;
    h.settle_tray = standin_settle_tray;
    h.settle_port = standin_settle_port;
    h.pin_legacy_port = standin_pin_legacy_port;
    h.copy_space_problem = [](const Answers& a, Backend& backend, const space::Usage& usage) {
        return copy_space_problem(a, backend, usage);
    };
    return h;
}

}  // namespace orvane::install::routine
