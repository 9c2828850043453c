// The macOS install plan: the refusals, the users and the one options record its steps share, and
// the steps in order. An uninstall hands over to the uninstall plan (uninstall.cpp).
#include "orvane/install/routine/macos/plan.hpp"

#include <memory>
#include <system_error>
#include <tuple>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::macos_os {

namespace {

bool has_control_char(const fs::path& p) {
    for (char c : p.string()) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

RunContext MacBackend::context(const Answers& a, std::optional<Folders> folders) {
    RunContext ctx = Backend::context(a, std::move(folders));
    // An uninstall serves nobody, nor does an upgrade or repair of no install, which the plan refuses.
    if (a.action() == "uninstall" || ((a.action() == "upgrade" || a.action() == "repair") && !ctx.manifest)) return ctx;
    std::tie(ctx.users, ctx.record_users) = known_users(
        a, invoking_user_(), [&ctx] { return manifest_users(ctx.manifest); }, [this] { return _group_members(); });
    return ctx;
}

Steps MacBackend::plan(const RunContext& ctx) {
    // A context made elsewhere without the folders gets this backend's own.
    if (!ctx.folders) return plan(context(ctx.answers));
    const Answers& a = ctx.answers;
    const Folders folders = *ctx.folders;
    const fs::path install = folders.install_dir, data = folders.data_dir;
    if (a.action() == "uninstall") return _uninstall_steps(ctx);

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

    // One record for all steps: the account step writes the ids it chose into it.
    auto o = std::make_shared<Options>(options(a, install, data));

    using namespace macos_steps;
    Steps steps;
    steps.push_back(plan_step(STOP_SERVICE, [this, o, a] { _stop(*o, a); }));
    steps.push_back(plan_step(COPY_FILES, [this, o, src] {
        swap_dir(src, o->app_dir(), [this](const fs::path& s, const fs::path& d) { _copy_app(s, d); });
    }));
    steps.push_back(plan_step(SERVICE_ACCOUNT, in_order({
                                                   [this, o] { _accounts(*o); },
                                                   [this, o] { _data(*o); },
                                                   [this, a, data, src] { _eula(a, data, src); },
                                               })));
    steps.push_back(plan_step(SERVICE, [this, o] { _write_plist(daemon_plist(), server_plist(*o)); }));
    steps.push_back(plan_step(LAUNCHER_TRAY, in_order({
                                                 [this, o, src] { _launcher(*o, src); },
                                                 [this, o] { _tray(*o); },
                                                 [this, a, install, o] { _uninstaller(a, install, *o); },
                                             })));
    if (a.w32time()) steps.push_back(plan_step(NETWORK_TIME, [this] { _network_time(); }));
    if (a.start()) steps.push_back(plan_step(START, [this, o, a, outcome] { _start(*o, a, *outcome); }));
    return steps;
}

}  // namespace orvane::install::routine::macos_os
