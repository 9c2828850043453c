// The Windows backend object: its collaborators, folders, options, staging and program folder.
#include "orvane/install/routine/windows/backend.hpp"

#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/elevate.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/win_acl/win_acl.hpp"
#include "orvane/platform/held_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/posix/random_name.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace {

using platform::utf8_path;
using platform::utf8_text;
using platform::WinPath;

// A folder given as an answer, in Windows form; none for an absent or empty one.
std::optional<fs::path> answered(const std::optional<fs::path>& p) {
    if (!p || p->empty()) return std::nullopt;
    return utf8_path(WinPath(utf8_text(*p)).str());
}

// ERROR_ALREADY_EXISTS.
constexpr int ALREADY_EXISTS = 183;

}  // namespace

void copy_running_installer(const fs::path& src, const fs::path& to) {
    std::string why;
    const auto held = platform::held_program(&why);
    if (!held) throw InstallError("the installer's own file cannot be read safely: " + why);
    // The bytes come from the held file alone; `src` only has to name it (perhaps spelled otherwise).
    std::error_code ec;
    if (!platform::WinPath(platform::utf8_text(*held)).same_as(platform::WinPath(platform::utf8_text(src))) &&
        !fs::equivalent(*held, src, ec))
        throw InstallError("the installer " + platform::utf8_text(src) + " is not the program that runs (" +
                           platform::utf8_text(*held) + ")");
    platform::copy_held_program(to);
}

WindowsBackend::WindowsBackend(WindowsBackendOptions o)
    : Backend(platform::or_system(o.execute), o.payload),
      execute(platform::or_system(o.execute)),
      winapi(platform::or_system(o.winapi)),
      http(o.http),
      installer_src(o.installer_src),
      copy_installer(o.copy_installer ? o.copy_installer : copy_running_installer),
      start_menu(o.start_menu && !o.start_menu->empty() ? o.start_menu : std::nullopt),
      winsw(o.winsw),
      _system_dir(o.system_dir),
      _program_data(o.program_data),
      wait_for_port(o.wait_for_port),
      sleep(o.sleep),
      elevated_(o.is_elevated),
      env_(o.env ? o.env
                 : std::function<std::optional<std::string>(const std::string&)>(platform::environment_variable)),
      local_(local_paths(winapi)) {
    _user = o.invoking_user ? o.invoking_user
                            : std::function<std::optional<std::string>()>([env = env_] { return env("USERNAME"); });
    _user_logs = o.user_logs ? o.user_logs : UserLogs([] { return user_log_dirs("win32"); });
}

bool WindowsBackend::is_elevated() {
    if (elevated_) return elevated_();
    return elevate::is_elevated();
}

std::string WindowsBackend::icacls() {
    const std::optional<std::string> dir = _system_dir ? _system_dir() : win_acl::_win_system_dir(*winapi);
    if (!dir || dir->empty()) throw InstallError(t("installer.routine.no_system_directory"));
    return (WinPath(*dir) / "icacls.exe").str();
}

Staging WindowsBackend::staging() {
    Staging s;
    s.parent = utf8_path(win_acl::program_data_dir(_program_data));
    s.secure = [this](const fs::path& path) { secure_staging(path); };
    return s;
}

fs::path WindowsBackend::create_staging(const fs::path& parent) {
    bool plain = false;  // the platform cannot make it protected: made plainly, then checked by secure_staging
    for (int attempt = 0;; ++attempt) {
        const std::string path =
            (WinPath(utf8_text(parent)) / posix::random_name("orvane-payload-", 8, posix::LOWER_CASE_NAME_CHARS)).str();
        if (!plain) {
            try {
                winapi->create_protected_folder(path);
                return utf8_path(path);
            } catch (const platform::Unavailable&) {
                plain = true;
            } catch (const std::system_error& e) {
                if (e.code().value() != ALREADY_EXISTS) {
                    log().warn("could not create the setup folder " + path + " protected (" + e.what() +
                               "); it is checked before use");
                    plain = true;
                } else if (attempt >= 100) {
                    throw;
                }
            }
            if (!plain) continue;
        }
        if (fs::create_directory(local(path))) return utf8_path(path);
        if (attempt >= 100) throw std::system_error(ALREADY_EXISTS, std::system_category(), "CreateDirectoryW " + path);
    }
}

void WindowsBackend::secure_staging(const fs::path& path) {
    const std::string folder = WinPath(utf8_text(path)).str();
    cmd.run(CommandLine(staging_acl_cmd(folder, icacls())));
    // Whoever else could write to ProgramData could have made this folder first, or put files into it.
    std::string owner;
    try {
        owner = win_acl::_win_owner_sid(*winapi, folder);
    } catch (const std::exception& e) {
        throw InstallError(t("installer.windows.staging_not_ours", {{"folder", folder}, {"owner", e.what()}}));
    }
    if (!win_acl::is_trusted_owner(owner))
        throw InstallError(t("installer.windows.staging_not_ours", {{"folder", folder}, {"owner", owner}}));
    std::error_code ec;
    const fs::path where = local(folder);
    if (!fs::is_directory(where, ec) || fs::directory_iterator(where, ec) != fs::directory_iterator() || ec)
        throw InstallError(t("installer.errors.staging_not_empty", {{"folder", folder}}));
}

std::string WindowsBackend::default_program_dir() const {
    return WinPath(utf8_text(default_install_dir("win32", env_))).str();
}

std::optional<std::string> WindowsBackend::kept_copy_folder() const {
    if (!installer_src || installer_src->empty()) return std::nullopt;
    std::string text;
    try {
        text = winapi->windows_path(*installer_src);
    } catch (const platform::Unavailable&) {
        return std::nullopt;
    }
    const WinPath program(text);
    const WinPath folder = program.parent().parent();
    if (!program.is_absolute() || folder.parts().empty()) return std::nullopt;
    ProductOptions o;
    o.program_dir = folder.str();
    if (!program.same_as(WinPath(o.uninstaller()))) return std::nullopt;
    return o.program_dir;
}

std::optional<Folders> WindowsBackend::resolve(const Answers& a) {
    std::optional<fs::path> program = answered(a.install_dir());
    // The installed-apps list starts the kept copy with no folder (an entry an earlier version wrote names
    // none): its own place names the install it belongs to. A fresh install from a copy that happens to
    // stand in a folder named "uninstall" still goes to the default folder.
    if (!program) {
        if (auto kept = kept_copy_folder();
            kept && (a.action() == "uninstall" || read_manifest(local(*kept)).has_value()))
            program = utf8_path(*kept);
    }
    Folders f = routine::resolve(program, answered(a.data_dir()), utf8_path(default_program_dir()),
                                 utf8_path(WinPath(utf8_text(default_data_dir("win32", env_))).str()),
                                 [this](const fs::path& program) { return read_manifest(local(utf8_text(program))); });
    // A data folder the manifest records, in the same Windows form as the others.
    f.data_dir = utf8_path(WinPath(utf8_text(f.data_dir)).str());
    return f;
}

std::optional<std::string> WindowsBackend::folder_refusal(const Folders& f) {
    const std::string program = WinPath(utf8_text(f.install_dir)).str();
    const std::string data = WinPath(utf8_text(f.data_dir)).str();
    if (auto problem = folder_problem(local(program), local(data), platform::Os::windows_os)) return problem;
    return installed_elsewhere(*this, program);
}

bool WindowsBackend::is_installed(const Answers& a) {
    return read_manifest(local(utf8_text(resolve(a)->install_dir))).has_value();
}

ProductOptions WindowsBackend::options(const Answers& a) { return options(context(a)); }

ProductOptions WindowsBackend::options(const RunContext& ctx) {
    const Answers& a = ctx.answers;
    const Folders f = ctx.folders ? *ctx.folders : *resolve(a);
    // The accounts are the context's alone: an uninstall's serves nobody.
    const std::vector<std::string>& users = ctx.users;
    ProductOptions o;
    o.program_dir = utf8_text(f.install_dir);
    o.data_dir = utf8_text(f.data_dir);
    o.user = users.empty() ? std::nullopt : std::optional<std::string>(users.front());
    o.users.assign(users.size() > 1 ? users.begin() + 1 : users.end(), users.end());
    o.record_users = ctx.record_users;
    o.port = a.port();
    o.lan = a.lan();
    o.w32time = a.w32time();
    o.tray = a.tray().value_or(false);
    o.start = a.start();
    o.local = local_;
    return o;
}

std::vector<std::string> WindowsBackend::_group_members() {
    // Each member on a line of its own with a mark, on standard output alone: a warning or an error
    // text is never read as an account.
    const std::string script = "Get-LocalGroupMember -Group '" + std::string(OPERATORS_GROUP) +
                               "' -ErrorAction SilentlyContinue | Where-Object { $_.ObjectClass -eq 'User' } | "
                               "ForEach-Object { '" +
                               std::string(GROUP_MEMBER_MARK) + "' + $_.Name }";
    std::string out;
    try {
        out = run_read_script(*cmd.execute, script).out;
    } catch (const std::system_error&) {
        return {};
    } catch (const InstallError&) {
        return {};
    }
    std::vector<std::string> names;
    for (const std::string& line : text_forms::splitlines(out)) {
        const std::string_view mark = GROUP_MEMBER_MARK;
        const std::string stripped = text_forms::lstrip(line);
        if (stripped.compare(0, mark.size(), mark) != 0) continue;
        const std::string name = text_forms::strip(std::string_view(stripped).substr(mark.size()));
        if (is_person(name)) names.push_back(name);
    }
    return names;
}

std::string WindowsBackend::_lnk() const {
    const std::string dir = start_menu ? utf8_text(*start_menu) : start_menu_dir(env_);
    return (WinPath(dir) / SHORTCUT_NAME).str();
}

void WindowsBackend::_secure_program_dir(const Answers& a, const ProductOptions& o) {
    fs::create_directories(local(o.program_dir));
    if (!is_custom_install_dir(a, env_)) return;
    const std::string exe = icacls();
    for (const auto& c : program_acl_cmds(o.program_dir, exe)) cmd.run(CommandLine(c));
}

void WindowsBackend::_copy_app(const fs::path& src, const fs::path& dest) {
    copy_tree(src, dest);
    secure_tree(
        dest, [this](const std::string& text) { log().warn(text); }, false);
}

RunContext WindowsBackend::context(const Answers& a, std::optional<Folders> folders) {
    RunContext ctx;
    ctx.answers = a;
    ctx.folders = folders ? std::move(folders) : resolve(a);
    ctx.manifest = read_manifest(local(utf8_text(ctx.folders->install_dir)));
    // An uninstall serves nobody. Every other action settles the accounts, an upgrade or repair of no
    // install too: the options of its steps name the answered user even where the plan refuses it.
    if (a.action() != "uninstall") {
        std::tie(ctx.users, ctx.record_users) = known_users(
            a, _user(), [&ctx] { return manifest_users(ctx.manifest); }, [this] { return _group_members(); });
    }
    return ctx;
}

std::unique_ptr<Backend> make_windows_backend(const WindowsBackendOptions& options) {
    return std::make_unique<WindowsBackend>(options);
}

}  // namespace orvane::install::routine::windows_os
