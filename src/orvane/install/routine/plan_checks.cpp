/*
 * Works out the folders, payload and accounts of a run from its answers and the manifest in the
 * program folder, or stops the plan by throwing AnswersError. The functions keep no state of their
 * own; the two that take a RunContext read its answers and manifest, so both must be in the
 * context before the calls. They share one test for the actions that need an earlier install.
 */
#include "orvane/install/routine/plan_checks.hpp"

#include <system_error>
#include <tuple>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

bool needs_an_install(const Answers& a) { return a.action() == "upgrade" || a.action() == "repair"; }

}  // namespace

std::optional<std::string> recorded_data_dir(const std::optional<nlohmann::ordered_json>& manifest) {
    if (!manifest) return std::nullopt;
    auto it = manifest->find("data_dir");
    // A value that is missing, not a string or empty counts as no record, so resolve moves on to
    // the default folder instead of taking an empty path.
    if (it == manifest->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

Folders resolve(const std::optional<fs::path>& install, const std::optional<fs::path>& data,
                const fs::path& default_install, const fs::path& default_data, const ManifestReader& read) {
    // The program folder comes first because the manifest that may name the data folder is looked
    // up inside it.
    Folders f{install ? *install : default_install, {}};
    if (data) {
        f.data_dir = *data;
    } else if (auto recorded = recorded_data_dir(read ? read(f.install_dir) : read_manifest(f.install_dir))) {
        f.data_dir = platform::utf8_path(*recorded);
    } else {
        f.data_dir = default_data;
    }
    return f;
}

void refuse_unless_installed(const RunContext& ctx, const std::string& where) {
    const Answers& a = ctx.answers;
    if (needs_an_install(a) && !ctx.manifest)
        throw AnswersError(t("installer.routine.not_installed", {{"action", a.action()}, {"where", where}}));
}

void refuse_folder_problem(const fs::path& install, const fs::path& data, platform::Platform platform) {
    if (auto problem = folder_problem(install, data, platform)) throw AnswersError(*problem);
}

fs::path require_payload(const std::optional<fs::path>& own, const Answers& a, platform::Platform platform,
                         NoPayload absent) {
    const std::optional<fs::path> folder = own ? own : a.payload();
    if (!folder && absent == NoPayload::no_payload) throw AnswersError(t("installer.routine.no_payload"));
    const std::string absent_as = absent == NoPayload::missing_none ? "None" : "";
    std::error_code ec;
    // With the error_code overload a lookup that fails reads as "no program here" and ends in the
    // refusal below, not in a filesystem_error.
    if (!folder || !fs::is_regular_file(payload_exe(*folder, platform), ec)) {
        const std::string exe = std::string(APP_EXE) + (platform.is_windows() ? ".exe" : "");
        throw AnswersError(
            t("installer.routine.payload_missing", {{"exe", exe}, {"payload", folder ? folder->string() : absent_as}}));
    }
    return *folder;
}

void settle_users(RunContext& ctx, const std::function<std::optional<std::string>()>& invoker,
                  const std::function<std::vector<std::string>()>& members) {
    const Answers& a = ctx.answers;
    if (a.action() == "uninstall" || (needs_an_install(a) && !ctx.manifest)) return;
    const std::optional<nlohmann::ordered_json>& manifest = ctx.manifest;
    // An unset `invoker` counts as nobody known. The accounts of the manifest are handed over as a
    // callable that refers to `ctx.manifest` and does not copy it.
    std::tie(ctx.users, ctx.record_users) = known_users(
        a, invoker ? invoker() : std::nullopt, [&manifest] { return manifest_users(manifest); }, members);
}

}  // namespace orvane::install::routine
