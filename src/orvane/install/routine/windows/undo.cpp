// The undo of each step of a Windows install, upgrade or repair: each takes, just before the run, the
// snapshot of what the machine held (the files a step overwrites are journaled), so that its step can be
// taken back after a failure.
#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

namespace {

// The account part of a name, as the group compares members: after the last backslash, lower-cased.
std::string member_key(const std::string& name) {
    // "PC\Ann" and "ann" both give "ann", so a member listed with its machine name matches the
    // plain name from the options.
    const std::size_t cut = name.rfind('\\');
    return text_forms::lower(cut == std::string::npos ? name : name.substr(cut + 1));
}

// Does not follow links, so a link whose target is gone still counts as present.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The journal of these files, dropped (with its folder) when the run finishes.
std::shared_ptr<rollback::FileJournal> journal_of(rollback::Plan& plan, std::vector<fs::path> files) {
    // The finish callback and the step's undo share the journal, which therefore lives as long as
    // either needs it.
    auto journal = std::make_shared<rollback::FileJournal>(std::move(files));
    plan.on_finish([journal] { journal->discard(); });
    return journal;
}

}  // namespace

// The state is read now and kept by value, while the backend is held by reference and must outlive
// the returned undo. That holds for the other undos here too.
rollback::Undo _undo_stop(WindowsBackend& b) {
    const bool was_running =
        _service_exists(b.cmd) && b.cmd.output({"sc", "query", SERVICE_ID}).find("RUNNING") != std::string::npos;
    return [&b, was_running] {
        // 1056 is the Windows code for a service that is already running, which is just as good
        // here.
        if (was_running) b.cmd.run({"sc", "start", SERVICE_ID}, {0, 1056});
    };
}

rollback::Undo _undo_copy(WindowsBackend& b, rollback::Plan& plan, const ProductOptions& o) {
    const fs::path app = detail::local(b, o.app_dir()), program = detail::local(b, o.program_dir);
    // The files set aside are what a failed run goes back to, so they are dropped only once the
    // run has succeeded.
    plan.on_success([app] { rollback::remove_asides(app); });
    const bool program_existed = present(program);
    return rollback::app_undo(plan, app, [program, program_existed] {
        if (!program_existed) rollback::remove_tree_quietly(program);
    });
}

// Takes back three things: new entries in the data folder, the group if this run made it, and
// otherwise just the members this run added.
rollback::Undo _undo_group(WindowsBackend& b, const ProductOptions& o) {
    const fs::path data = detail::local(b, o.data_dir);
    const bool group_existed = b.cmd.try_run({"net", "localgroup", OPERATORS_GROUP}) == 0;
    std::set<std::string> members_before;
    for (const auto& m : b._group_members()) members_before.insert(member_key(m));
    const auto data_before = rollback::entries(data);
    const bool data_existed = present(data);
    return [&b, o, data, data_before, data_existed, group_existed, members_before] {
        // An absent folder also gives no listing, but then everything in it is new and may go.
        // Only a folder that was there and could not be listed is left alone.
        if (data_before || !data_existed) {
            rollback::remove_new(data, data_before);
        } else {
            // It was there but could not be listed: what it held before cannot be told from what is new.
            b.log().warn("could not list " + o.data_dir + " before the run, so it is left as it is");
        }
        // Deleting the group takes its memberships along, so nothing remains to be done per
        // member. The query first covers a run that failed before the group was made.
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
            // The same person can be both the user and in the users list; each name is tried once,
            // and names that is_person rejects are passed over.
            if (!is_person(n) || std::find(candidates.begin(), candidates.end(), n) != candidates.end()) continue;
            candidates.push_back(n);
        }
        for (const auto& n : candidates) {
            // With "ann" in the group before and "ann" and "bob" in the options, only bob is
            // removed.
            if (!members_before.count(member_key(n)))
                b.cmd.run({"net", "localgroup", OPERATORS_GROUP, n, "/delete"}, {0, 2});
        }
    };
}

// Splits on whether the service existed before the run: a new one is removed with all that came
// with it, an older one gets its wrapper files back.
rollback::Undo _undo_service(WindowsBackend& b, rollback::Plan& plan, const ProductOptions& o, const Answers& a) {
    const fs::path winsw = detail::local(b, o.winsw_exe());
    const fs::path winsw_xml = detail::local(b, detail::with_suffix(o.winsw_exe(), ".xml"));
    const fs::path service_dir = detail::local(b, o.service_dir());
    auto journal = journal_of(plan, {winsw, winsw_xml});
    const bool service_existed = _service_exists(b.cmd);
    // The answers are copied with data removal switched off, so that undoing an install does not
    // ask _rm_shell to delete the user's data.
    return [&b, o, quiet = a.with_remove_data(false), journal, winsw, winsw_xml, service_dir, service_existed] {
        if (!service_existed) {
            // Stop before delete: Windows keeps a deleted service that still runs marked for
            // deletion until it ends. The folder goes last, after the wrapper program in it has
            // stopped.
            _stop_service(b.cmd, b.sleep);
            if (_service_exists(b.cmd)) b.cmd.run({"sc", "delete", SERVICE_ID});
            // Without a service before, the tasks, rule and entries are this run's, whatever the program
            // folder held.
            _rm_shell(b, quiet, o);
            rollback::remove_tree_quietly(service_dir);
            return;
        }
        journal->restore(std::vector<fs::path>{winsw, winsw_xml});
        std::error_code ec;
        // The run may have removed the old service before it failed. It is registered again from
        // the restored wrapper, so the journal must be restored first, and only if that file is
        // really there.
        if (!_service_exists(b.cmd) && fs::is_regular_file(fs::symlink_status(winsw, ec))) {
            b.cmd.run({o.winsw_exe(), "install"});
            _configure_service(b, o);
        }
    };
}

rollback::Undo _undo_shell(WindowsBackend& b, rollback::Plan& plan, const ProductOptions& o, const Answers& a) {
    const fs::path uninstaller = detail::local(b, o.uninstaller());
    const fs::path manifest = detail::local(b, detail::win_join(o.program_dir, MANIFEST));
    const fs::path icon = detail::local(b, o.icon()), icon_png = detail::local(b, o.icon_png());
    const fs::path lnk = detail::local(b, b._lnk());
    auto journal = journal_of(plan, {uninstaller, manifest, icon, icon_png, lnk});
    const bool program_existed = present(detail::local(b, o.program_dir));
    return [&b, o, quiet = a.with_remove_data(false), journal, uninstaller, manifest, icon, icon_png, lnk,
            program_existed] {
        // The removal comes before the restore; the other way round it could delete the very files
        // just put back.
        if (!program_existed) _rm_shell(b, quiet, o);
        journal->restore(std::vector<fs::path>{uninstaller, manifest, icon, icon_png, lnk});
    };
}

// Changes nothing on purpose and says so in the log, so the settings outlast a failed run.
rollback::Undo _undo_time(WindowsBackend& b) {
    return [&b] { b.log().info("Left the Windows Time settings as they are."); };
}

// Only stops the service; whether it should run again is decided by the state _undo_stop recorded.
rollback::Undo _undo_start(WindowsBackend& b) {
    return [&b] { _stop_service(b.cmd, b.sleep); };
}

}  // namespace orvane::install::routine::windows_os
