// The macOS install plan: the refusals, the users and the one options record its steps share, and
// the steps in order. An uninstall hands over to the uninstall plan (uninstall.cpp).
#include "orvane/install/routine/macos/plan.hpp"

#include <memory>
#include <stdexcept>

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

// What the install steps of one run share, fixed when its plan is built.
struct mac_plan::Run {
    Answers a;
    fs::path install, data;
    fs::path src;  // the payload folder
    std::vector<std::string> users, record_users;
    std::shared_ptr<RunOutcome> outcome;
    std::shared_ptr<Options> o;  // one record for all steps
};

PlanStep mac_plan::stop_service(MacBackend& b, const Run& r, std::string_view key) {
    return plan_step(key, [&b, o = r.o, a = r.a, users = r.users] { b._stop(*o, a, users); });
}

PlanStep mac_plan::copy_files(MacBackend& b, const Run& r, std::string_view key) {
    return plan_step(key, [&b, o = r.o, src = r.src] {
        swap_dir(src, o->app_dir(), [&b](const fs::path& s, const fs::path& d) { b._copy_app(s, d); });
    });
}

PlanStep mac_plan::service_account(MacBackend& b, const Run& r, std::string_view key) {
    return plan_step(key, in_order({
                              [&b, o = r.o, users = r.users] { b._accounts(*o, users); },
                              [&b, o = r.o] { b._data(*o); },
                              [&b, a = r.a, data = r.data, src = r.src] { b._eula(a, data, src); },
                          }));
}

PlanStep mac_plan::service(MacBackend& b, const Run& r, std::string_view key) {
    return plan_step(key, [&b, o = r.o] { b._write_plist(b.daemon_plist(), server_plist(*o)); });
}

PlanStep mac_plan::launcher_tray(MacBackend& b, const Run& r, std::string_view key) {
    return plan_step(key, in_order({
                              [&b, o = r.o, src = r.src] { b._launcher(*o, src); },
                              [&b, o = r.o] { b._tray(*o); },
                              [&b, a = r.a, install = r.install, o = r.o, record = r.record_users] {
                                  b._uninstaller(a, install, *o, record);
                              },
                          }));
}

PlanStep mac_plan::network_time(MacBackend& b, const Run&, std::string_view key) {
    return plan_step(key, [&b] { b._network_time(); });
}

PlanStep mac_plan::start(MacBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key, [&b, o = r.o, a = r.a, users = r.users, outcome = r.outcome] { b._start(*o, a, users, *outcome); });
}

bool mac_plan::wants_network_time(const Answers& a) { return a.w32time(); }

RunContext MacBackend::context(const Answers& a, std::optional<Folders> folders) {
    RunContext ctx = Backend::context(a, std::move(folders));
    settle_users(ctx, invoking_user_, [this] { return _group_members(); });
    return ctx;
}

Steps MacBackend::plan(const RunContext& ctx) {
    // context() settles the folders; a plan never guesses them.
    if (!ctx.folders) throw std::logic_error("the run's context holds no folders");
    const Answers& a = ctx.answers;
    const fs::path install = ctx.folders->install_dir, data = ctx.folders->data_dir;
    if (a.action() == "uninstall") return _uninstall_steps(ctx);

    refuse_unless_installed(ctx, detail::_s(install));
    refuse_folder_problem(install, data, platform::Os::macos_os);
    const fs::path src = require_payload(payload, a, platform::Os::macos_os, NoPayload::missing_none);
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

    // One record for all steps: the account step writes the ids it chose into it.
    auto o = std::make_shared<Options>(options(a, install, data, ctx.users));
    const mac_plan::Run r{a, install, data, src, ctx.users, ctx.record_users, ctx.outcome, std::move(o)};
    return table_steps(macos_steps::INSTALL_STEPS, *this, r, a);
}

}  // namespace orvane::install::routine::macos_os
