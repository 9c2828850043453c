// The macOS install plan: the refusals, the users and the one options record its steps share, and
// the steps in order. An uninstall hands over to the uninstall plan (uninstall.cpp).
#include "orvane/install/routine/macos/plan.hpp"

#include <memory>

#include "orvane/errors.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/plan_checks.hpp"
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
    settle_users(ctx, invoking_user_, [this] { return _group_members(); });
    return ctx;
}

Steps MacBackend::plan(const RunContext& ctx) {
    // A context made elsewhere without the folders gets this backend's own.
    if (!ctx.folders) return plan(context(ctx.answers));
    const Answers& a = ctx.answers;
    const fs::path install = ctx.folders->install_dir, data = ctx.folders->data_dir;
    if (a.action() == "uninstall") return _uninstall_steps(ctx);

    refuse_unless_installed(ctx, detail::_s(install));
    refuse_folder_problem(install, data, platform::Os::macos_os);
    const fs::path src = require_payload(payload, a, platform::Os::macos_os, "None");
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

    const std::vector<std::string> users = ctx.users, record_users = ctx.record_users;
    const std::shared_ptr<RunOutcome> outcome = ctx.outcome;

    // One record for all steps: the account step writes the ids it chose into it.
    auto o = std::make_shared<Options>(options(a, install, data, users));

    using namespace macos_steps;
    Steps steps;
    steps.push_back(plan_step(STOP_SERVICE, [this, o, a, users] { _stop(*o, a, users); }));
    steps.push_back(plan_step(COPY_FILES, [this, o, src] {
        swap_dir(src, o->app_dir(), [this](const fs::path& s, const fs::path& d) { _copy_app(s, d); });
    }));
    steps.push_back(plan_step(SERVICE_ACCOUNT, in_order({
                                                   [this, o, users] { _accounts(*o, users); },
                                                   [this, o] { _data(*o); },
                                                   [this, a, data, src] { _eula(a, data, src); },
                                               })));
    steps.push_back(plan_step(SERVICE, [this, o] { _write_plist(daemon_plist(), server_plist(*o)); }));
    steps.push_back(plan_step(LAUNCHER_TRAY,
                              in_order({
                                  [this, o, src] { _launcher(*o, src); },
                                  [this, o] { _tray(*o); },
                                  [this, a, install, o, record_users] { _uninstaller(a, install, *o, record_users); },
                              })));
    if (a.w32time()) steps.push_back(plan_step(NETWORK_TIME, [this] { _network_time(); }));
    if (a.start()) steps.push_back(plan_step(START, [this, o, a, users, outcome] { _start(*o, a, users, *outcome); }));
    return steps;
}

}  // namespace orvane::install::routine::macos_os
