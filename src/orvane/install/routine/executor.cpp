/*
 * Carries out an installer action as an ordered list of steps and turns the outcome into an exit
 * code. run settles the answers, folders and port, has the backend build the context and the plan,
 * checks elevation and disk space, and then performs the steps under the installer's umask. Steps
 * are noted in ran as they start, and when one fails roll_back uses that record to undo them. An
 * uninstall has no undo plan: it goes on past a failed step and names the failures at the end.
 */
#include "orvane/install/routine/executor.hpp"

#include <sys/stat.h>

#include <exception>

#include "orvane/errors.hpp"
#include "orvane/interruption.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

// The umask belongs to the whole process, so the earlier value is kept and the destructor restores
// it, also when an exception leaves the scope.
install_umask::install_umask(mode_t mask) noexcept : previous_(::umask(mask)) {}
install_umask::~install_umask() { ::umask(previous_); }

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// Fills each unset hook separately, so a caller may replace one hook and keep the defaults for the
// others.
RunHooks complete(const std::optional<RunHooks>& given) {
    RunHooks defaults = default_run_hooks();
    if (!given) return defaults;
    RunHooks h = *given;
    if (!h.settle_tray) h.settle_tray = defaults.settle_tray;
    if (!h.settle_port) h.settle_port = defaults.settle_port;
    if (!h.pin_legacy_port) h.pin_legacy_port = defaults.pin_legacy_port;
    if (!h.copy_space_problem) h.copy_space_problem = defaults.copy_space_problem;
    return h;
}

// What walking the steps ended with.
enum class Walk { completed, elevation_refused, step_failed };

}  // namespace

std::optional<std::string> copy_space_problem(const RunContext& ctx, Backend& backend, const space::Usage& usage) {
    // The backend's payload wins over the one in the answers. Without a payload directory or
    // resolved folders there is nothing to measure, which counts as no problem.
    const std::optional<fs::path> payload = backend.payload ? backend.payload : ctx.answers.payload();
    std::error_code ec;
    if (!payload || !fs::is_directory(*payload, ec) || !ctx.folders) return std::nullopt;
    std::vector<space::Need> needs{
        {ctx.folders->install_dir, space::tree_size(*payload), t("installer.space.to_copy")}};
    return space::problem(needs, usage);
}

// Gives the text to append to a suggested command line, with its leading space and quoted for the
// platform's shell. It is empty when no folder was given or the folder is the default one, as the
// option is then not needed.
std::string folder_option(const Answers& answers, platform::Platform platform) {
    const auto& given = answers.install_dir();
    if (!given) return {};
    // Makes a trailing separator irrelevant: "/opt/x/" normalizes to a path without a file name,
    // so its parent "/opt/x" is compared. A root path stays as it is.
    const auto plain = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        return n.has_filename() || n == n.root_path() ? n : n.parent_path();
    };
    if (plain(*given) == plain(default_install_dir(platform))) return {};
    const std::string folder = given->string();
    return " --install-dir " +
           (platform.is_windows() ? platform::windows_argument(folder) : platform::shell_word(folder));
}

// Undoes the steps in ran, or leaves them in place if the answers or the user say so. Each way out
// sets a rollback note on the log: left in place, not fully undone, undone but incomplete, or
// done.
void roll_back(const Answers& answers, rollback::Plan& undo, const std::vector<rollback::RanStep>& ran,
               const std::string& title, const std::string& error, Log& log, const Ask& ask,
               const std::string& folder) {
    const std::string& action = answers.action();
    std::string kept = t(action == "install"   ? "installer.wizard.past_installed"
                         : action == "upgrade" ? "installer.wizard.past_upgraded"
                         : action == "repair"  ? "installer.wizard.past_repaired"
                                               : "installer.wizard.past_changed");
    // With keep_on_failure set the question is not asked at all.
    bool roll = !answers.keep_on_failure();
    if (roll && ask) {
        try {
            roll = ask(title, error);
        } catch (const std::exception&) {
            roll = true;  // a question that fails must not keep a half-done install in place
        }
    }
    if (!roll) {
        log.info("Left what was " + kept + " so far in place. Run the installer again with --action uninstall" +
                 folder + " to remove it.");
        log.set_rollback_note(t("installer.rollback.left_in_place", {{"what", kept}, {"folder", folder}}));
        return;
    }
    log.info("Rolling back after the failure of '" + title + "' ...");
    std::vector<std::string> bad = rollback::rollback(undo, ran, log);
    // Steps that could not be undone are reported first, and the check for missing parts is then
    // skipped.
    if (!bad.empty()) {
        log.warn("The rollback did not finish: " + join(bad, ", ") + ". Run the installer with --action uninstall" +
                 folder + " to remove the rest.");
        log.set_rollback_note(t("installer.rollback.not_undone", {{"folder", folder}}));
        return;
    }
    // "Put back" only when what the run replaced stands complete again.
    const std::vector<std::string> missing = undo.shortfalls();
    if (!missing.empty()) {
        const std::string again = action == "install" ? "install" : "repair";
        const std::string what = join(missing, "; ");
        log.warn("Rolled back, but " + what + ". Run the installer again with --action " + again + folder +
                 " to put a complete program in place.");
        log.set_rollback_note(
            t("installer.rollback.incomplete", {{"missing", what}, {"action", again}, {"folder", folder}}));
        return;
    }
    std::string was = t(action == "install" ? "installer.rollback.was_undone" : "installer.rollback.was_put_back");
    log.info("Rolled back: the " + was + ".");
    log.set_rollback_note(t("installer.rollback.done_note", {{"was", was}}));
}

RunResult run(const Answers& given, Backend& backend, Log& log, const RunOptions& options) {
    backend.set_log(log);
    // The callable holds a reference to log, so the log must outlive any further command run
    // through this backend.
    backend.cmd.out = [&log](const std::string& text) { log.info(text); };
    const RunHooks hooks = complete(options.hooks);

    Answers answers = given;
    RunContext ctx;
    std::vector<PlanStep> steps;
    std::optional<fs::path> pin_target;
    // Only AnswersError becomes EXIT_BAD_ANSWERS; other exceptions leave run. The outcome is empty
    // here because ctx may not have been built yet.
    try {
        answers.validate();
        // Settling the tray and the port leaves the folders as they are: they are resolved once.
        std::optional<Folders> folders = backend.resolve(answers);
        std::optional<fs::path> install_dir;
        if (folders) install_dir = folders->install_dir;
        answers = hooks.settle_tray(answers, install_dir);
        if (answers.action() != "uninstall" && folders) {
            auto [settled, pin] = hooks.settle_port(answers, folders->data_dir);
            answers = std::move(settled);
            // Only remembered for now: the file is pinned after the dry-run, elevation and space
            // checks, so a run that ends at one of them does not pin the port.
            if (pin) pin_target = folders->data_dir / "config.toml";
        }
        ctx = backend.context(answers, folders);
        steps = backend.plan(ctx);
    } catch (const AnswersError& e) {
        log.error(e.what());
        return {EXIT_BAD_ANSWERS, {}};
    }
    // Reads the outcome when called, so it includes what was recorded in it up to the return.
    const auto result = [&ctx](int code) { return RunResult{code, *ctx.outcome}; };
    const int n = static_cast<int>(steps.size());

    log.info("Orvane installer " + detail::_version() + ": " + answers.action());

    // Comes before the elevation check, so a plan can be listed without elevated rights.
    if (options.dry_run) {
        for (int i = 1; i <= n; ++i) {
            log.info("[plan " + std::to_string(i) + "/" + std::to_string(n) + "] " + steps[i - 1].title);
        }
        return result(EXIT_OK);
    }

    if (!backend.is_elevated()) {
        log.error(t("installer.routine.needs_root"));
        return result(EXIT_ELEVATION);
    }

    const bool uninstall = answers.action() == "uninstall";
    if (!uninstall) {
        if (auto problem = hooks.copy_space_problem(ctx, backend, options.usage)) {
            log.error(*problem);
            return result(EXIT_FAILED);
        }
    }

    if (pin_target) hooks.pin_legacy_port(*pin_target, log);

    std::vector<std::string> failed;
    std::optional<rollback::Plan> undo;
    if (!uninstall) {
        try {
            undo = backend.undo_steps(steps);
        } catch (const std::exception& e) {
            // A missing undo plan does not stop the run; a failed step then ends it without
            // roll_back.
            log.warn(std::string("cannot prepare a rollback (") + e.what() + "); a failed step will not be undone");
            undo.reset();
        }
    }

    const std::string folder = folder_option(answers, backend.windows() ? platform::Os::windows_os
                                                      : backend.macos() ? platform::Os::macos_os
                                                                        : platform::Os::linux_os);
    std::vector<rollback::RanStep> ran;
    Walk walk = Walk::completed;
    try {
        // Lives inside the try block, so the earlier umask is back before the outer handlers run.
        install_umask mask;
        for (int i = 1; i <= n; ++i) {
            const PlanStep& step = steps[i - 1];
            interruption::check();
            log.info("[" + std::to_string(i) + "/" + std::to_string(n) + "] " + step.title);
            if (options.progress) options.progress(i, n, step.title);
            // Recorded before it is performed, so a step that fails halfway is part of the
            // rollback too.
            ran.push_back({step.key, step.title});
            try {
                if (step.perform) step.perform();
            } catch (const ElevationRefused& e) {
                log.error(e.what());
                // Ends the walk without calling roll_back, in an uninstall as well.
                walk = Walk::elevation_refused;
                break;
            } catch (const std::exception& e) {
                // A child killed by the same Ctrl-C fails its step: that is the interruption, not a fault.
                interruption::check();
                log.error(t("installer.routine.step_failed", {{"title", step.title}, {"error", e.what()}}));
                if (const auto* copy = dynamic_cast<const CopyError*>(&e))
                    for (const auto& entry : copy->entries()) log.detail("not copied: " + entry);
                if (uninstall) {
                    // If step 2 of 5 fails, steps 3 to 5 still run and the result is EXIT_FAILED.
                    failed.push_back(step.title);
                    continue;
                }
                if (undo) roll_back(answers, *undo, ran, step.title, e.what(), log, options.ask, folder);
                walk = Walk::step_failed;
                break;
            }
        }
    } catch (const Interrupted& stop) {
        // An interruption undoes what was started, as a failure would, but asks nothing: nobody is there.
        std::string during = ran.empty() ? std::string() : " during '" + ran.back().title + "'";
        log.error("The run was interrupted (" + stop.reason + ")" + during + ".");
        if (undo && !uninstall && !ran.empty()) {
            // An exception from the rollback is only logged, so that the undo plan is still
            // finished and the caller receives the original interruption.
            try {
                roll_back(answers, *undo, ran, ran.back().title, "interrupted", log, {}, folder);
            } catch (const std::exception& e) {
                log.warn(std::string("the rollback after the interruption failed: ") + e.what());
            }
        }
        if (undo) undo->finish(false);
        throw;
    } catch (...) {
        // A failing callback: the umask is back, the undo plan still gets finished.
        if (undo) undo->finish(false);
        throw;
    }
    // The plan is told of success only when every step went through.
    if (undo) undo->finish(walk == Walk::completed && failed.empty());

    if (walk == Walk::elevation_refused) return result(EXIT_ELEVATION);
    if (walk == Walk::step_failed) return result(EXIT_FAILED);

    if (!failed.empty()) {
        log.error(t("installer.routine.uninstall_failed", {{"steps", join(failed, ", ")}}));
        return result(EXIT_FAILED);
    }
    // Reached only when no step failed, so a failed uninstall keeps its log. A log outside the
    // default place is kept too.
    if (uninstall && answers.remove_data() && log.is_default()) {
        log.info("The installer log (" + log.path().string() + ") will be deleted when the installer closes.");
        log.set_remove_on_close(true);
    }
    if (ctx.outcome->kept_uninstaller == false)
        log.info(t("installer.routine.uninstall_by_hand", {{"folder", folder}}));
    log.info("Done.");
    return result(EXIT_OK);
}

}  // namespace orvane::install::routine
