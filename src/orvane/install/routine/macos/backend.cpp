// The macOS backend object, its folder resolution and its install plan.
#include "orvane/install/routine/macos/backend.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "orvane/errors.hpp"
#include "orvane/install/elevate.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::macos_os {

namespace {

void thread_sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool has_control_char(const fs::path& p) {
    for (char c : p.string()) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

MacBackend::MacBackend(MacBackendOptions o)
    : Backend(platform::or_system(o.execute), o.payload),
      execute(platform::or_system(o.execute)),
      installer_src(o.installer_src),
      daemon_dir(o.daemon_dir),
      agent_dir(o.agent_dir),
      applications_dir(o.applications_dir),
      bin_dir(o.bin_dir),
      elevated_(o.is_elevated),
      invoking_user_(o.invoking_user ? o.invoking_user
                                     : std::function<std::optional<std::string>()>(default_invoking_user)),
      uid_of_(o.uid_of ? o.uid_of : UidOf(detail::_uid_of)),
      wait_for_port_(o.wait_for_port),
      sleep_(o.sleep ? o.sleep : std::function<void(double)>(thread_sleep)),
      user_logs_(o.user_logs ? o.user_logs : UserLogs([] { return user_log_dirs("darwin"); })) {}

bool MacBackend::is_elevated() {
    if (elevated_) return elevated_();
    return elevate::is_elevated();
}

std::optional<Folders> MacBackend::resolve(const Answers& a) {
    fs::path install = a.install_dir() && !a.install_dir()->empty() ? *a.install_dir() : default_install_dir("darwin");
    auto manifest = read_manifest(install);
    fs::path data;
    if (a.data_dir() && !a.data_dir()->empty()) {
        data = *a.data_dir();
    } else if (manifest && manifest->contains("data_dir") && (*manifest)["data_dir"].is_string() &&
               !(*manifest)["data_dir"].get<std::string>().empty()) {
        data = (*manifest)["data_dir"].get<std::string>();
    } else {
        data = default_data_dir("darwin");
    }
    return Folders{install, data};
}

bool MacBackend::is_installed(const Answers& a) { return read_manifest(resolve(a)->install_dir).has_value(); }

Staging MacBackend::staging() { return Staging{fs::path("/tmp"), {}}; }

Options MacBackend::options(const Answers& a, const fs::path& install, const fs::path& data) const {
    Options o;
    o.program_dir = install;
    o.data_dir = data;
    o.user = users.empty() ? std::nullopt : std::optional<std::string>(users.front());
    o.port = static_cast<int>(a.port());
    o.lan = a.lan();
    o.tray = a.tray().value_or(true);
    o.start = a.start();
    o.time_server = std::nullopt;
    o.frozen = true;
    return o;
}

fs::path MacBackend::launcher() const { return applications_dir / fs::path(std::string(LAUNCHER_APP)).filename(); }

fs::path MacBackend::daemon_plist() const { return daemon_dir / (std::string(SERVICE_LABEL) + ".plist"); }

fs::path MacBackend::agent_plist() const { return agent_dir / (std::string(TRAY_LABEL) + ".plist"); }

RunContext MacBackend::context(const Answers& a, std::optional<Folders> folders) {
    RunContext ctx = Backend::context(a, std::move(folders));
    // An uninstall serves nobody, nor does an upgrade or repair of no install, which the plan refuses.
    if (a.action() == "uninstall" || ((a.action() == "upgrade" || a.action() == "repair") && !ctx.manifest))
        return ctx;
    std::tie(ctx.users, ctx.record_users) = known_users(
        a, invoking_user_(), [&ctx] { return manifest_users(ctx.manifest); }, [this] { return _group_members(); });
    return ctx;
}

Steps MacBackend::plan(const RunContext& ctx) {
    const Answers& a = ctx.answers;
    const Folders folders = *ctx.folders;
    const fs::path install = folders.install_dir, data = folders.data_dir;
    if (a.action() == "uninstall") return _uninstall_steps(a, install, data);

    if ((a.action() == "upgrade" || a.action() == "repair") && !ctx.manifest)
        throw AnswersError(
            t("installer.routine.not_installed", {{"action", a.action()}, {"where", detail::_s(install)}}));
    if (auto problem = folder_problem(install, data, platform::Os::macos_os)) throw AnswersError(*problem);

    std::optional<fs::path> source = payload ? payload : a.payload();
    std::error_code ec;
    if (!source || !fs::is_regular_file(payload_exe(*source, platform::Os::macos_os), ec))
        throw AnswersError(t("installer.routine.payload_missing",
                             {{"exe", APP_EXE}, {"payload", source ? detail::_s(*source) : std::string("None")}}));
    // Folder names end up in scripts, property lists, patterns and TOML: a control character in them
    // could not mean the same folder everywhere, and a character XML cannot carry would stop the
    // property-list step halfway through an install that has no undo.
    for (const auto& folder : {install, data}) {
        if (has_control_char(folder))
            throw AnswersError(t("installer.macos.folder_control_char", {{"path", detail::_s(folder)}}));
        if (!platform::xml_text_ok(detail::_s(folder)))
            throw AnswersError(
                t("installer.macos.folder_not_xml", {{"path", text_forms::decode_utf8_replace(detail::_s(folder))}}));
    }
    const fs::path src = *source;

    users = ctx.users;
    record_users = ctx.record_users;
    const std::shared_ptr<RunOutcome> outcome = ctx.outcome;

    auto o = std::make_shared<Options>(options(a, install, data));

    Steps steps;
    steps.push_back(plan_step("stop_service", [this, o, a] { _stop(*o, a); }));
    steps.push_back(plan_step("copy_files", [this, o, src] {
        swap_dir(src, o->app_dir(), [this](const fs::path& s, const fs::path& d) { _copy_app(s, d); });
    }));
    steps.push_back(plan_step("service_account", in_order({
                                                     [this, o] { _accounts(*o); },
                                                     [this, o] { _data(*o); },
                                                     [this, a, data, src] { _eula(a, data, src); },
                                                 })));
    steps.push_back(plan_step("service", [this, o] { _write_plist(daemon_plist(), server_plist(*o)); }));
    steps.push_back(plan_step("mac_launcher_tray", in_order({
                                                       [this, o, src] { _launcher(*o, src); },
                                                       [this, o] { _tray(*o); },
                                                       [this, a, install, o] { _uninstaller(a, install, *o); },
                                                   })));
    if (a.w32time()) steps.push_back(plan_step("mac_network_time", [this] { _network_time(); }));
    if (a.start()) steps.push_back(plan_step("start", [this, o, a, outcome] { _start(*o, a, *outcome); }));
    return steps;
}

std::unique_ptr<Backend> make_mac_backend(const MacBackendOptions& options) {
    return std::make_unique<MacBackend>(options);
}

}  // namespace orvane::install::routine::macos_os
