// The shared install steps that `run` settles the answers with and the free-space check of the copy.
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/port.hpp"

namespace orvane::install::routine {

RunHooks default_run_hooks() {
    RunHooks h;
    h.settle_tray = [](const Answers& a, const std::optional<std::filesystem::path>& install_dir) {
        return settle_tray(a, install_dir);
    };
    h.settle_port = [](const Answers& a, const std::filesystem::path& data_dir) { return settle_port(a, data_dir); };
    h.pin_legacy_port = [](const std::filesystem::path& cfg, Log& log) { pin_legacy_port(cfg, log); };
    h.copy_space_problem = [](const RunContext& ctx, Backend& backend, const space::Usage& usage) {
        return copy_space_problem(ctx, backend, usage);
    };
    return h;
}

}  // namespace orvane::install::routine
