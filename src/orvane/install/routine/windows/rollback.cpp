// The undo plan of a Windows install, upgrade or repair: what the machine held before the run is noted
// and the files the steps overwrite are journaled, so each step can be taken back after a failure.
#include <memory>
#include <set>
#include <system_error>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/step_files.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

namespace {

// The account part of a name, as the group compares members: after the last backslash, lower-cased.
std::string member_key(const std::string& name) {
    const std::size_t cut = name.rfind('\\');
    return text_forms::lower(cut == std::string::npos ? name : name.substr(cut + 1));
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

rollback::Plan undo_steps(WindowsBackend& b, const Answers& a) {
    const ProductOptions o = b.options(a);
    auto local = [&b](const std::string& p) { return detail::local(b, p); };
    const fs::path winsw = local(o.winsw_exe());
    const fs::path winsw_xml = local(detail::with_suffix(o.winsw_exe(), ".xml"));
    const fs::path uninstaller = local(o.uninstaller());
    const fs::path manifest = local(detail::win_join(o.program_dir, MANIFEST));
    const fs::path icon = local(o.icon()), icon_png = local(o.icon_png());
    const fs::path lnk = local(b._lnk());
    const fs::path app = local(o.app_dir()), program = local(o.program_dir), data = local(o.data_dir);
    const fs::path service_dir = local(o.service_dir());

    rollback::Plan plan;
    auto journal = std::make_shared<rollback::FileJournal>(
        std::vector<fs::path>{winsw, winsw_xml, uninstaller, manifest, icon, icon_png, lnk});
    // A failure below drops the journal, and its folder goes with it.
    plan.on_finish([journal] { journal->discard(); });
    plan.on_success([app] { rollback::remove_tree_quietly(app.parent_path() / (app.filename().string() + ".old")); });

    const bool program_existed = present(program);
    const bool had_app = present(app);
    const bool service_existed = _service_exists(b.cmd);
    const bool was_running =
        service_existed && b.cmd.output({"sc", "query", SERVICE_ID}).find("RUNNING") != std::string::npos;
    const bool group_existed = b.cmd.try_run({"net", "localgroup", OPERATORS_GROUP}) == 0;
    std::set<std::string> members_before;
    for (const auto& m : b._group_members()) members_before.insert(member_key(m));
    const auto data_before = rollback::entries(data);
    const bool data_existed = present(data);
    const Answers quiet = a.with_remove_data(false);
    Commands& cmd = b.cmd;

    plan.add("stop_service", [&cmd, was_running] {
        if (was_running) cmd.run({"sc", "start", SERVICE_ID}, {0, 1056});
    });
    plan.add("copy_files", [app, had_app, program, program_existed] {
        rollback::restore_app(app, had_app);
        if (!program_existed) rollback::remove_tree_quietly(program);
    });
    plan.add("operators_group", [&b, o, data, data_before, data_existed, group_existed, members_before] {
        if (data_before || !data_existed) {
            rollback::remove_new(data, data_before);
        } else {
            // It was there but could not be listed: what it held before cannot be told from what is new.
            b.log().warn("could not list " + o.data_dir + " before the run, so it is left as it is");
        }
        if (!group_existed) {
            if (b.cmd.try_run({"net", "localgroup", OPERATORS_GROUP}) == 0)
                b.cmd.run({"net", "localgroup", OPERATORS_GROUP, "/delete"}, {0, 2});
            return;
        }
        std::vector<std::string> candidates;
        std::vector<std::string> names;
        if (o.user) names.push_back(*o.user);
        names.insert(names.end(), o.users.begin(), o.users.end());
        for (const auto& n : names) {
            if (!is_person(n) || std::find(candidates.begin(), candidates.end(), n) != candidates.end()) continue;
            candidates.push_back(n);
        }
        for (const auto& n : candidates) {
            if (!members_before.count(member_key(n)))
                b.cmd.run({"net", "localgroup", OPERATORS_GROUP, n, "/delete"}, {0, 2});
        }
    });
    plan.add("service_firewall", [&b, o, quiet, journal, winsw, winsw_xml, service_dir, service_existed] {
        if (!service_existed) {
            _stop_service(b.cmd, b.sleep);
            if (_service_exists(b.cmd)) b.cmd.run({"sc", "delete", SERVICE_ID});
            // Without a service before, the tasks, rule and entries are this run's, whatever the
            // program folder held.
            _rm_shell(b, quiet, o);
            rollback::remove_tree_quietly(service_dir);
            return;
        }
        journal->restore(std::vector<fs::path>{winsw, winsw_xml});
        std::error_code ec;
        if (!_service_exists(b.cmd) && fs::is_regular_file(fs::symlink_status(winsw, ec))) {
            b.cmd.run({o.winsw_exe(), "install"});
            _configure_service(b, o);
        }
    });
    plan.add("start_menu", [&b, o, quiet, journal, uninstaller, manifest, icon, icon_png, lnk, program_existed] {
        if (!program_existed) _rm_shell(b, quiet, o);
        journal->restore(std::vector<fs::path>{uninstaller, manifest, icon, icon_png, lnk});
    });
    plan.add("windows_time", [&b] { b.log().info("Left the Windows Time settings as they are."); });
    plan.add("start", [&b] { _stop_service(b.cmd, b.sleep); });
    return plan;
}

}  // namespace orvane::install::routine::windows_os
