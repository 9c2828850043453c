#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/installer_main/stages.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "orvane/errors.hpp"
#include "orvane/install/elevate.hpp"
#include "orvane/install/gui_registry.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "orvane/install/installer_main/self_location.hpp"
#include "orvane/install/installer_main/payload.hpp"
#include "orvane/install/leftovers/cleanup.hpp"
#include "orvane/install/onefile.hpp"
#include "orvane/install/routine/backend_factories.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#if defined(__linux__)
#include "orvane/install/routine/linux/program_folder.hpp"
#endif
#include "orvane/install/single_run.hpp"
#if !defined(_WIN32)
#include "orvane/install/temp_trust.hpp"
#endif
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::installer_main {

namespace {

std::vector<std::string>& process_args() {
    static std::vector<std::string> args;
    return args;
}

std::string env_or_empty(const char* name) { return platform::environment_variable(name).value_or(""); }

void line(std::ostream& err, const std::string& message) { err << PROG << ": " << message << std::endl; }

// Where payload discovery looks: each candidate folder, then each archive name beside it.
std::string searched_places() {
    std::string out;
    auto add = [&out](const fs::path& p) { out += (out.empty() ? "" : ", ") + platform::utf8_text(p); };
    const std::vector<fs::path> candidates = payload_candidates();
    for (const auto& c : candidates) add(c);
    for (const auto& c : candidates)
        for (const auto& name : ARCHIVE_NAMES) add(c.parent_path() / platform::utf8_path(name));
    return out;
}

bool is_regular_file_following(const fs::path& p) {
#if defined(_WIN32)
    std::error_code ec;
    return fs::is_regular_file(p, ec);
#else
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

// Sets or, with none, unsets a variable of this process.
void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    ::_putenv_s(name, value ? value : "");
#else
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

}  // namespace

namespace detail {

// The command line as the elevation's argument vetting must know it: every option of the parser, so the
// file values of the path options are found also behind an abbreviation or an option's "=".
elevate::ArgSyntax elevation_syntax(const ArgumentParser& parser) {
    static constexpr std::string_view PATH_DESTS[] = {"answers", "log", "payload", "install_dir", "data_dir"};
    elevate::ArgSyntax syntax;
    syntax.abbreviations = true;
    for (const auto& o : parser.options()) {
        bool is_path = std::find(std::begin(PATH_DESTS), std::end(PATH_DESTS), o.dest) != std::end(PATH_DESTS);
        syntax.options.push_back({o.name, o.kind != ArgumentParser::Kind::Switch, is_path});
    }
    syntax.options.push_back({"--help", false, false});
    return syntax;
}

elevate::ReexecOptions reexec_options() {
    elevate::ReexecOptions o;
    o.plan_options.syntax = elevation_syntax(build_parser());
    return o;
}

}  // namespace detail

void set_process_args(int argc, char** argv) {
    auto& args = process_args();
    args.clear();
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
}

void set_process_args(std::vector<std::string> args) { process_args() = std::move(args); }

void tell_user(const std::string& message) {
    line(std::cerr, message);
    const auto box = gui_registry::registered().error_box;
    if (!box) return;
    try {
        box(message);
    } catch (...) {
        // The message is on standard error already; a box that cannot be shown changes nothing.
    }
}

void detail::_show_command(const std::string& message, const std::string& command) {
    const auto window = gui_registry::registered().command_window;
    // Without a window toolkit the command stands in the message already written on standard error.
    if (window) window(message, command);
}

bool has_display(platform::Platform platform) {
    if (platform.is_macos()) return true;
    if (platform.is_windows()) return true;  // a Windows session always has its desktop
    return !env_or_empty("DISPLAY").empty() || !env_or_empty("WAYLAND_DISPLAY").empty();
}

void detail::_hand_down_theme(platform::Platform platform) {
    if (platform.is_macos()) return;
    // A theme the re-run accepts stays as the person set it; anything else is replaced.
    const std::string given = env_or_empty(elevate::THEME_ENV.data());
    if (std::find(elevate::THEMES.begin(), elevate::THEMES.end(), given) != elevate::THEMES.end()) return;
    // A dark desktop theme carries over to the elevated wizard, by the name of one of the window themes
    // the re-run accepts ("Adwaita:dark", "Yaru-dark").
    std::string theme = text_forms::lower(env_or_empty("GTK_THEME"));
    if (theme.empty()) {
        set_env(elevate::THEME_ENV.data(), nullptr);
        return;
    }
    const bool dark = theme.ends_with(":dark") || theme.ends_with("-dark");
    set_env(elevate::THEME_ENV.data(), dark ? "dark" : "light");
}

bool wizard_is_lazy(const std::optional<WizardEntry>& wizard) {
    if (!wizard) return true;
    return wizard->takes_payload_source;
}

WizardEntry detail::_default_wizard() { return WizardEntry{wizard::run_wizard(), true}; }

std::optional<std::string> detail::_kept_installer_problem() {
#if defined(__linux__)
    std::optional<fs::path> program = onefile::program();
    if (!program) program = installer_program();
    if (!program || program->empty()) return std::nullopt;
    return routine::kept_installer_problem(*program);
#else
    return std::nullopt;
#endif
}

void tidy_leftovers(routine::Log& log, routine::Backend& backend, const TidyDeps& deps) {
    std::optional<fs::path> own = deps.own_onefile_dir ? deps.own_onefile_dir() : own_onefile_dir();
    std::optional<fs::path> prog = deps.installer_program ? deps.installer_program() : installer_program();
    std::vector<fs::path> protect;
    if (own) protect.push_back(*own);
    if (prog) protect.push_back(prog->parent_path());
    std::optional<fs::path> exe = deps.executable ? deps.executable() : platform::running_program();
    if (!exe || exe->empty()) {
        // Without it the folder this very run works from could look like a stale one.
        log.warn("cannot tell where this program runs from; stale setup folders of earlier runs are left for now");
        return;
    }
    protect.push_back(exe->parent_path());

    std::optional<std::vector<std::string>> reference;
    if (own) {
        std::error_code ec;
        fs::directory_iterator it(*own, ec);
        if (!ec) {
            std::vector<std::string> names;
            for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
                names.push_back(platform::utf8_text(it->path().filename()));
            if (!ec) reference = std::move(names);
        }
        // What the single file unpacks only when needed belongs to a folder of this build as well.
        if (reference && onefile::program()) {
            try {
                for (const auto& f : onefile::later_files()) reference->push_back(f.name);
            } catch (const std::exception&) {}
        }
    }
    if (deps.clean_system)
        deps.clean_system(log, backend, protect, reference);
    else
        (void)leftovers::clean_system(log, backend, protect, reference);
}

std::optional<std::string> unpack_space_problem(const fs::path& archive, const std::optional<fs::path>& parent,
                                                routine::Backend& backend, const Answers& a, routine::Log& log,
                                                const space::Usage& usage, bool dry_run) {
    auto size_unknown = [&log](const std::exception& e) -> std::optional<std::string> {
        log.warn(std::string("cannot tell how big the app files are unpacked (") + e.what() +
                 "); not checking the free space first");
        return std::nullopt;
    };
    space::Bytes n = 0;
    try {
        n = space::unpacked_size(archive);
    } catch (const std::system_error& e) {
        // The size reading's own failures (the file system's, or size fields that make no sense) only skip
        // the check, on a dry run too; the unpack then says what is wrong with the archive. Anything else
        // is no fault of the archive and passes.
        return size_unknown(e);
    } catch (const ValueError& e) {
        return size_unknown(e);
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::vector<space::Need> needs{{parent ? *parent : tmp, n, t("installer.space.to_unpack")}};
    // A dry run copies nothing into the program folder.
    if (!dry_run) {
        std::optional<fs::path> install;
        try {
            if (auto folders = backend.resolve(a)) install = folders->install_dir;
        } catch (...) {
            install.reset();
        }
        if (install) needs.push_back({*install, n, t("installer.space.to_copy")});
    }
    return space::problem(needs, usage, {}, [&log](const std::string& w) { log.warn(w); });
}

namespace detail {

std::variant<int, Invocation> read_invocation(const std::vector<std::string>& raw, std::ostream& out,
                                              std::ostream& err) {
    // Parse without the hidden re-run marker.
    ParseResult parsed = build_parser().parse(elevate::strip_marker(raw), out, err);
    if (parsed.stopped()) return *parsed.exit_status;
    const ParsedOptions& opts = parsed.options;
    auto non_empty = [](std::optional<std::string> v) -> std::optional<std::string> {
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    Invocation inv;
    inv.raw = raw;
    inv.headless = opts.flag("headless");
    inv.dry_run = opts.flag("dry_run");
    inv.log_file = non_empty(opts.text("log"));
    const std::optional<std::string> answers_file = non_empty(opts.text("answers"));
    // The answers file first, then the options over it.
    try {
        Answers base = answers_file ? load_toml(platform::utf8_path(*answers_file)) : Answers();
        inv.answers = from_namespace(opts, base);
        if (inv.headless) inv.answers.validate();
    } catch (const AnswersError& e) {
        line(err, e.what());
        return routine::EXIT_BAD_ANSWERS;
    }
    return inv;
}

std::optional<int> refuse_untrusted_kept_installer(const Invocation& inv, const MainDeps& deps, std::ostream& err) {
    // The installer an install keeps starts only as root's alone: whoever else could change it, its folder
    // or one above could have put a program of their own there, which root would run.
    const std::optional<std::string> problem =
        deps.kept_installer_problem ? deps.kept_installer_problem() : _kept_installer_problem();
    if (!problem) return std::nullopt;
    line(err, *problem);
    if (!inv.headless) {
        if (deps.notify) {
            deps.notify(*problem);
        } else if (const auto box = gui_registry::registered().error_box) {
            try {
                box(*problem);
            } catch (...) {
                // The message is on standard error already.
            }
        }
    }
    return routine::EXIT_BAD_ANSWERS;
}

bool run_has_display(const MainDeps& deps) { return deps.display ? *deps.display : has_display(); }

std::optional<int> require_display(const Invocation& inv, const MainDeps& deps, std::ostream& err) {
    if (inv.headless || inv.dry_run || run_has_display(deps)) return std::nullopt;
    // An uninstall needs no licence: only the switch to go without the window.
    line(err,
         t(inv.answers.action() == "uninstall" ? "installer.cli.no_display_uninstall" : "installer.cli.no_display"));
    return routine::EXIT_BAD_ANSWERS;
}

std::optional<int> rerun_elevated(const Invocation& inv, const MainDeps& deps, bool elevated, std::ostream& err) {
    if (elevated || inv.dry_run) return std::nullopt;
    _hand_down_theme();
    try {
        return deps.reexec ? deps.reexec(inv.raw) : elevate::reexec_elevated(inv.raw, reexec_options());
    } catch (const NoElevationRoute& e) {
        line(err, e.what());
        if (!inv.headless && run_has_display(deps)) {
            if (deps.show_command)
                deps.show_command(e.friendly(), e.command());
            else
                _show_command(e.friendly(), e.command());
        }
        return routine::EXIT_ELEVATION;
    } catch (const ElevationError& e) {
        line(err, e.what());
        return routine::EXIT_ELEVATION;
    }
}

std::optional<std::string> settle_temporary_folder([[maybe_unused]] bool elevated) {
    // Root keeps its private folders only where nobody else can swap them; settled before anything is made.
    // (Windows: an elevated run keeps the administrator's own temporary folder, which nobody else can use.)
#if !defined(_WIN32)
    if (elevated && ::geteuid() == 0) return temp_trust::settle_tmpdir();
#endif
    return std::nullopt;
}

std::optional<fs::path> log_path_of(const Invocation& inv) {
    return inv.log_file ? std::optional<fs::path>(platform::utf8_path(*inv.log_file)) : std::nullopt;
}

void report_log_place(const routine::Log& log, const std::optional<fs::path>& asked, std::ostream& err) {
    // Whoever asked for a log file must learn where the log went instead.
    if (!log.is_open()) {
        line(err, t("installer.cli.no_log_file", {{"path", asked ? *asked : log.path()}}));
    } else if (asked && log.path() != *asked) {
        line(err, t("installer.cli.log_fallback", {{"path", *asked}, {"fallback", log.path()}}));
    }
}

routine::Backend& prepare_backend(const Invocation& inv, const MainDeps& deps, bool elevated, routine::Log& log,
                                  std::unique_ptr<routine::Backend>& owned) {
    routine::Backend* backend = deps.backend;
    if (!backend) {
        routine::BackendBasics basics;
        basics.is_elevated = [elevated] { return elevated; };
        basics.installer_src = installer_program();
        const platform::Platform plat = deps.platform ? platform::Platform(*deps.platform) : platform::Platform();
        // The person who started the run without rights, not the administrator whose credentials the
        // elevation prompt was given: they are the one the install is for, unless the answers name one.
        if (auto invoker = elevate::handed_down_user(inv.raw); invoker && plat.is_windows())
            basics.invoking_user = [invoker] { return invoker; };
        routine::BackendArgs args(basics);
        if (deps.backend_args) deps.backend_args(args);
        owned = routine::backend_for(plat, args);
        backend = owned.get();
    }
    backend->set_log(log);
    backend->cmd.out = [&log](const std::string& text) { log.info(text); };
    return *backend;
}

std::variant<int, std::optional<single_run::RunLock>> take_run_lock(const Invocation& inv, const MainDeps& deps,
                                                                    routine::Log& log) {
    // One run that changes the system at a time: the lock comes before the tidy-up and every step.
    if (inv.dry_run) return std::optional<single_run::RunLock>();
    const std::optional<fs::path> lock_dir = deps.lock_dir ? deps.lock_dir : single_run::default_lock_dir();
    // The named lock keeps out every other run or none: a run that cannot take it never goes on.
    bool named = static_cast<bool>(deps.named_lock);
#if defined(_WIN32)
    named = named || !lock_dir;
#endif
    auto refuse = [&](const std::string& message) {
        log.error(message);
        if (!inv.headless) (deps.notify ? deps.notify : tell_user)(message);
        return routine::EXIT_FAILED;
    };
    try {
        if (named)
            return std::optional(deps.named_lock ? deps.named_lock()
                                                 : single_run::RunLock::take_named(
                                                       {.note = [&log](const std::string& n) { log.detail(n); }}));
        if (lock_dir) return std::optional(single_run::RunLock::take(*lock_dir));
    } catch (const single_run::Busy& e) {
        return refuse(e.what());
    } catch (const single_run::NameTaken& e) {
        return refuse(e.what());
    } catch (const std::system_error& e) {
        if (named) return refuse(t("installer.cli.no_run_lock", {{"error", e.what()}}));
        log.warn(std::string("cannot take the installer's lock (") + e.what() + "); going on without it");
    }
    return std::optional<single_run::RunLock>();
}

void tidy_up(const Invocation& inv, const MainDeps& deps, routine::Log& log, routine::Backend& backend, RunHold& hold) {
    if (inv.dry_run) return;
    hold.umask.emplace();
    hold.scope.push([&hold] { hold.umask.reset(); });
    if (deps.tidy)
        deps.tidy(log, backend);
    else
        tidy_leftovers(log, backend);
}

std::variant<int, PayloadPlace> find_payload_place(const Invocation& inv, const MainDeps& deps, routine::Log& log) {
    PayloadPlace place;
    const Answers& answers = inv.answers;
    // A payload named on the command line or in the answers may be the archive itself.
    if (answers.payload() && is_regular_file_following(*answers.payload())) place.archive = answers.payload();
    if ((answers.payload() && !place.archive) || answers.action() == "uninstall") {
        place.needed = false;
        return place;
    }
    if (!place.archive) place.folder = deps.find_payload ? deps.find_payload() : find_payload();
    if (!place.folder && !place.archive && onefile::program()) {
        // The single file carries the archive for the runs that need it: now is the time.
        try {
            if (auto own = own_onefile_dir()) (void)onefile::unpack_later_files(*own);
        } catch (const std::exception& e) {
            log.error(t("installer.errors.cannot_unpack", {{"archive", *onefile::program()}, {"error", e.what()}}));
            return routine::EXIT_FAILED;
        }
    }
    if (!place.folder && !place.archive)
        place.archive = deps.find_payload_archive ? deps.find_payload_archive() : find_payload_archive();
    return place;
}

bool unpacks_beside_the_wizard(const Invocation& inv, const MainDeps& deps, const PayloadPlace& place) {
    return place.archive && !inv.headless && !inv.dry_run && wizard_is_lazy(deps.wizard);
}

int run_wizard_while_unpacking(const Invocation& inv, const MainDeps& deps, const fs::path& archive,
                               routine::Backend& backend, routine::Log& log, RunHold& hold) {
    routine::Staging staging = backend.staging();
    if (auto problem = unpack_space_problem(archive, staging.parent, backend, inv.answers, log, deps.usage)) {
        log.error(*problem);
        (deps.notify ? deps.notify : tell_user)(*problem);
        return routine::EXIT_FAILED;
    }
    hold.lazy = std::make_unique<LazyPayload>(archive, log, staging.parent, staging.secure);
    hold.scope.push([&hold] { hold.lazy->close(); });
    hold.lazy->start();
    WizardEntry w = deps.wizard ? *deps.wizard : _default_wizard();
    LazyPayload* source = hold.lazy.get();
    return w.call(inv.answers, backend, log, [source] { return source->get(); });
}

std::variant<int, fs::path> unpack_payload(const Invocation& inv, const MainDeps& deps, const fs::path& archive,
                                           routine::Backend& backend, routine::Log& log, RunHold& hold) {
    try {
        routine::Staging staging;
        if (!inv.dry_run) staging = backend.staging();
        // A dry run still unpacks, into the temporary folder: make sure that cannot fill it.
        if (auto problem =
                unpack_space_problem(archive, staging.parent, backend, inv.answers, log, deps.usage, inv.dry_run)) {
            log.error(*problem);
            return routine::EXIT_FAILED;
        }
        log.info("Unpacking the app files from " + archive.string() + " ...");
        hold.eager =
            std::make_unique<UnpackedPayload>(archive, UnpackOptions{staging.parent, staging.secure, nullptr, nullptr});
        hold.scope.push([&hold] { hold.eager->leave(); });
        return hold.eager->enter();
    } catch (const std::exception& e) {
        log.error(t("installer.errors.cannot_unpack", {{"archive", archive}, {"error", e.what()}}));
        return routine::EXIT_FAILED;
    }
}

int run_plan_or_wizard(const Invocation& inv, const MainDeps& deps, routine::Backend& backend, routine::Log& log) {
    if (inv.headless || inv.dry_run) {
        routine::RunOptions options;
        options.dry_run = inv.dry_run;
        options.usage = deps.usage;
        return routine::run(inv.answers, backend, log, options).code;
    }
    WizardEntry w = deps.wizard ? *deps.wizard : _default_wizard();
    return w.call(inv.answers, backend, log, {});
}

int payload_and_run(Invocation& inv, const MainDeps& deps, routine::Backend& backend, routine::Log& log,
                    RunHold& hold) {
    auto found = find_payload_place(inv, deps, log);
    if (const int* code = std::get_if<int>(&found)) return *code;
    PayloadPlace& place = std::get<PayloadPlace>(found);
    if (place.needed) {
        if (unpacks_beside_the_wizard(inv, deps, place))
            return run_wizard_while_unpacking(inv, deps, *place.archive, backend, log, hold);
        if (place.archive) {
            auto unpacked = unpack_payload(inv, deps, *place.archive, backend, log, hold);
            if (const int* code = std::get_if<int>(&unpacked)) return *code;
            place.folder = std::get<fs::path>(unpacked);
        }
        if (!place.folder && !place.archive)
            log.warn(t("installer.errors.no_payload", {{"places", searched_places()}}));
        if (place.folder) inv.answers = inv.answers.with_payload(*place.folder);
    }
    return run_plan_or_wizard(inv, deps, backend, log);
}

}  // namespace detail

int main(std::optional<std::vector<std::string>> argv, MainDeps deps) {
    using namespace detail;
    std::ostream& out = deps.out ? *deps.out : std::cout;
    std::ostream& err = deps.err ? *deps.err : std::cerr;

    // The raw arguments keep the hidden re-run marker.
    auto read = read_invocation(argv ? *argv : process_args(), out, err);
    if (const int* code = std::get_if<int>(&read)) return *code;
    Invocation& inv = std::get<Invocation>(read);

    if (auto code = refuse_untrusted_kept_installer(inv, deps, err)) return *code;
    if (auto code = require_display(inv, deps, err)) return *code;
    // Elevation, asked once.
    const bool elevated = deps.is_elevated ? deps.is_elevated() : elevate::is_elevated();
    if (auto code = rerun_elevated(inv, deps, elevated, err)) return *code;
    const std::optional<std::string> temp_warning = settle_temporary_folder(elevated);

    // The log is the last thing released, after the run lock and everything the hold releases.
    const std::optional<fs::path> log_path = log_path_of(inv);
    routine::Log log(log_path);
    if (temp_warning) log.warn(*temp_warning);
    std::unique_ptr<routine::Backend> owned;
    routine::Backend& backend = prepare_backend(inv, deps, elevated, log, owned);
    report_log_place(log, log_path, err);

    auto locked = take_run_lock(inv, deps, log);
    if (const int* code = std::get_if<int>(&locked)) return *code;
    const std::optional<single_run::RunLock> run_lock = std::move(std::get<1>(locked));

    RunHold hold;
    hold.scope.push([&log] { log.close(); });
    tidy_up(inv, deps, log, backend, hold);
    // An interruption from here on is logged before the hold releases everything.
    try {
        return payload_and_run(inv, deps, backend, log, hold);
    } catch (const Interrupted& stop) {
        log.error("The installer was interrupted (" + stop.reason + "); it stops after removing its unpacked files.");
        throw;
    }
}

}  // namespace orvane::install::installer_main
