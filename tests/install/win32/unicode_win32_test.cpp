// The installer's Windows code with folder, user and variable names outside ASCII, run under Wine over the
// real Win32 calls: text from the command line, an answers file and the environment stays the same UTF-8
// text and names the same file (read back through the file system's wide calls); the account, the
// environment and the install folder reach child programs unchanged; the kept uninstaller stays writable.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvane/install/answers.hpp"
#include "orvane/install/elevate/base.hpp"
#include "orvane/install/elevate/plan.hpp"
#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "orvane/install/installer_main/self_location.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/windows_steps/dev_steps.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/held_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win32/wide.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using orvane::platform::win32::utf8;

namespace {

// "Jörg é Ж": two letters of the ANSI code page and one outside it.
const std::wstring NAME_W = L"J\u00f6rg \u00e9 \u0416";
// "José".
const std::wstring USER_W = L"Jos\u00e9";

std::wstring temp_folder() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    std::wstring t(buf, n);
    if (!t.empty() && t.back() == L'\\') t.pop_back();
    return t;
}

fs::path here() {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n)).parent_path();
}

std::string echo_program() { return platform::utf8_text(here() / "orvane_argv_echo.exe"); }

// Whether the folder `parent` lists an entry of exactly this name (FindFirstFileW's own answer).
bool listed(const std::wstring& parent, const std::wstring& name) {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((parent + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool hit = false;
    do {
        if (name == found.cFileName) hit = true;
    } while (!hit && ::FindNextFileW(h, &found));
    ::FindClose(h);
    return hit;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets a variable of the process, in the system's block and in the C run-time's tables; none removes it.
void set_variable(const std::wstring& name, const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    ::_wputenv((name + L"=" + value.value_or(L"")).c_str());
}

// The variable as it was, put back at the end of the test.
class SavedVariable {
public:
    explicit SavedVariable(std::wstring name) : name_(std::move(name)) {
        if (const wchar_t* v = ::_wgetenv(name_.c_str())) old_ = v;
    }
    ~SavedVariable() { set_variable(name_, old_); }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// A command runner that starts nothing and records what it was asked.
struct Recorded {
    std::vector<platform::Argv> argvs;
};

platform::ExecutePtr recording(
    std::shared_ptr<Recorded> into,
    std::function<platform::CommandResult(const platform::Argv&, const platform::RunOptions&)> real = {}) {
    return platform::execute_from([into, real](const platform::Argv& argv, const platform::RunOptions& o) {
        into->argvs.push_back(argv);
        if (real) {
            if (auto r = real(argv, o); r.code != -12345) return r;
        }
        // sc: no such service (ERROR_SERVICE_DOES_NOT_EXIST).
        if (!argv.empty() && argv.front() == "sc") return platform::CommandResult{1060, "", ""};
        return platform::CommandResult{0, "", ""};
    });
}

class WindowsText : public ::testing::Test {
protected:
    void SetUp() override {
        ::_putenv("ORVANE_TEST_NO_EXEC=");
        ::SetEnvironmentVariableW(L"ORVANE_TEST_NO_EXEC", nullptr);
        base_w = temp_folder() + L"\\orvane text " + NAME_W;
        fs::remove_all(fs::path(base_w));
        fs::create_directories(fs::path(base_w));
        install_w = base_w + L"\\Programme " + NAME_W;
        data_w = base_w + L"\\Daten " + NAME_W;
    }
    void TearDown() override {
        std::error_code ec;
        // A read-only copy would stop the removal.
        for (const auto& e : fs::recursive_directory_iterator(fs::path(base_w), ec))
            ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(fs::path(base_w), ec);
    }

    std::unique_ptr<install::routine::windows_os::WindowsBackend> backend(platform::ExecutePtr exec = {}) {
        install::routine::windows_os::WindowsBackendOptions o;
        o.execute = exec ? exec : recording(recorded);
        o.is_elevated = [] { return true; };
        o.user_logs = [] { return std::vector<install::routine::UserLogDir>{}; };
        return std::make_unique<install::routine::windows_os::WindowsBackend>(o);
    }

    // The folders of the answers, as the backend settles them, checked as text and as files.
    void expect_folders(const install::Answers& a, const std::wstring& install, const std::wstring& data) {
        auto b = backend();
        const install::routine::windows_os::ProductOptions o = b->options(a);
        EXPECT_EQ(o.program_dir, utf8(install));
        EXPECT_EQ(o.data_dir, utf8(data));
        EXPECT_EQ(b->local(o.program_dir).wstring(), install);
        EXPECT_EQ(b->local(o.data_dir).wstring(), data);
        // Made through the backend's own paths, found under the wide names.
        fs::create_directories(b->local(o.program_dir));
        fs::create_directories(b->local(o.data_dir));
        const fs::path in = fs::path(install);
        const fs::path dn = fs::path(data);
        EXPECT_TRUE(listed(in.parent_path().wstring(), in.filename().wstring()));
        EXPECT_TRUE(listed(dn.parent_path().wstring(), dn.filename().wstring()));
        EXPECT_TRUE(listed(temp_folder(), fs::path(base_w).filename().wstring()));
    }

    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::wstring base_w, install_w, data_w;
};

}  // namespace

TEST_F(WindowsText, FoldersOnTheCommandLineStayTheSameTextAndPath) {
    std::vector<std::wstring> wide_args{L"orvane-installer.exe", L"--install-dir", install_w, L"--data-dir", data_w};
    std::vector<wchar_t*> argv;
    for (auto& w : wide_args) argv.push_back(w.data());
    const std::vector<std::string> args = platform::utf8_arguments(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], utf8(install_w));

    std::ostringstream out, err;
    const install::ParseResult parsed = install::build_parser().parse(args, out, err);
    ASSERT_FALSE(parsed.stopped()) << err.str();
    const install::Answers a = install::from_namespace(parsed.options);
    ASSERT_TRUE(a.install_dir());
    EXPECT_EQ(a.install_dir()->wstring(), install_w);
    expect_folders(a, install_w, data_w);
}

TEST_F(WindowsText, FoldersOfAnAnswersFileStayTheSameTextAndPath) {
    const std::wstring file_w = base_w + L"\\answers " + NAME_W + L".toml";
    {
        std::ofstream f(fs::path(file_w), std::ios::binary);
        f << "accept_licence = true\ninstall_dir = '" << utf8(install_w) << "'\ndata_dir = '" << utf8(data_w) << "'\n";
    }
    const install::Answers a = install::load_toml(platform::utf8_path(utf8(file_w)));
    ASSERT_TRUE(a.install_dir() && a.data_dir());
    EXPECT_EQ(a.install_dir()->wstring(), install_w);
    EXPECT_EQ(a.data_dir()->wstring(), data_w);
    expect_folders(a, install_w, data_w);
}

TEST_F(WindowsText, DefaultFoldersFromTheEnvironmentStayTheSameTextAndPath) {
    SavedVariable files(L"ProgramFiles"), data(L"ProgramData");
    set_variable(L"ProgramFiles", install_w);
    set_variable(L"ProgramData", data_w);
    EXPECT_EQ(platform::environment_variable("ProgramFiles"), utf8(install_w));
    expect_folders(install::Answers(), install_w + L"\\Orvane", data_w + L"\\Orvane");
    EXPECT_EQ(install::routine::default_log_path("win32").wstring(),
              (fs::path(data_w) / install::routine::SETUP_LOG_DIR / "installer.log").wstring());
}

// A reinstall over an earlier one whose folders are named outside the ANSI code page: the program folder of
// 45 Cyrillic letters holds the manifest, which names the data folder; that folder, holding a file of the
// service's own, is the earlier install's and is accepted.
TEST_F(WindowsText, AnEarlierInstallsFoldersNamedInCyrillicAreItsOwn) {
    std::wstring cyrillic;
    for (int i = 0; i < 7; ++i) cyrillic += L"\u041e\u0440\u0432\u0435\u0439\u043d";
    cyrillic += L"\u041e\u0440\u0432";
    ASSERT_EQ(cyrillic.size(), 45u);
    const fs::path install = fs::path(base_w + L"\\" + cyrillic), data = fs::path(data_w + L" " + USER_W);
    fs::create_directories(install);
    fs::create_directories(data / L"recordings");
    install::routine::write_manifest(install, data, install::Answers(), {});
    { std::ofstream(install / L"orvane-core.exe", std::ios::binary) << "MZ"; }
    { std::ofstream(data / L"recordings" / L"a.wav", std::ios::binary) << "RIFF"; }
    EXPECT_EQ(install::routine::folder_problem(install, data, platform::Platform("win32")), std::nullopt);
}

TEST_F(WindowsText, AnUnelevatedRunIsPlannedThroughThePromptForTheFileThatRuns) {
    const std::wstring downloads_w = base_w + L"\\Downloads " + USER_W + L" " + NAME_W;
    const std::wstring installer_w = downloads_w + L"\\orvane-installer.exe";
    fs::create_directories(fs::path(downloads_w));
    { std::ofstream(fs::path(installer_w), std::ios::binary) << "MZ"; }
    install::elevate::PlanOptions po;
    po.platform = "win32";
    po.elevated = false;
    po.env = install::elevate::EnvMap{};
    po.cwd = utf8(downloads_w);
    // The file is found by its name, through the wide calls.
    po.program = std::vector<std::string>{utf8(installer_w)};
    const install::elevate::ElevationPlan plan = install::elevate::elevation_plan({"--log", "l.log"}, po);
    EXPECT_EQ(plan, install::elevate::ElevationPlan(
                        std::string(install::elevate::RUNAS),
                        {utf8(installer_w), "--log", utf8(downloads_w + L"\\l.log"), install::elevate::MARKER_ARG}));
    po.program = std::vector<std::string>{utf8(downloads_w + L"\\missing.exe")};
    EXPECT_THROW(install::elevate::elevation_plan({}, po), orvane::ElevationError);
}

TEST_F(WindowsText, TheInstallerPathAndItsKeptCopyNameTheSameFile) {
    const std::wstring downloads_w = base_w + L"\\Downloads " + NAME_W;
    const std::wstring installer_w = downloads_w + L"\\orvane-installer.exe";
    fs::create_directories(fs::path(downloads_w));
    { std::ofstream(fs::path(installer_w), std::ios::binary) << "first"; }

    // The running program as the system gives it, then the program the backend keeps.
    const std::vector<std::string> command =
        install::elevate::default_program([&] { return std::optional<fs::path>(fs::path(installer_w)); });
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command.front(), utf8(installer_w));
    install::installer_main::SelfLocationDeps deps;
    deps.default_program = [&] { return command; };
    const std::optional<fs::path> src = install::installer_main::installer_program(deps);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->wstring(), installer_w);

    // Copied from a read-only medium: the copy is kept writable, so the next install replaces it.
    ::SetFileAttributesW(installer_w.c_str(), FILE_ATTRIBUTE_READONLY);
    install::routine::windows_os::WindowsBackendOptions bo;
    bo.execute = recording(recorded);
    bo.is_elevated = [] { return true; };
    bo.installer_src = src;
    // A stand-in for the held program file that keeps the source's read-only attribute, as a copy would.
    bo.copy_installer = [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); };
    bo.user_logs = [] { return std::vector<install::routine::UserLogDir>{}; };
    install::routine::windows_os::WindowsBackend b(bo);
    install::AnswersFields f;
    f.install_dir = fs::path(install_w);
    f.data_dir = fs::path(data_w);
    const install::Answers a{f};
    const install::routine::windows_os::ProductOptions o = b.options(a);
    const std::wstring kept_w = install_w + L"\\uninstall\\orvane-installer.exe";
    install::routine::windows_os::_uninstaller(b, a, o);
    ASSERT_TRUE(listed(install_w + L"\\uninstall", L"orvane-installer.exe"));
    EXPECT_EQ(::GetFileAttributesW(kept_w.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The manifest names the folders as UTF-8 text.
    const std::string manifest = file_text(fs::path(install_w) / install::routine::MANIFEST);
    EXPECT_NE(manifest.find("\\u0416"), std::string::npos) << manifest;

    // The next install, from a newer read-only installer, over a copy an older one left read-only.
    ::SetFileAttributesW(installer_w.c_str(), FILE_ATTRIBUTE_NORMAL);
    { std::ofstream(fs::path(installer_w), std::ios::binary | std::ios::trunc) << "second"; }
    ::SetFileAttributesW(installer_w.c_str(), FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(kept_w.c_str(), FILE_ATTRIBUTE_READONLY);
    install::routine::windows_os::_uninstaller(b, a, o);
    EXPECT_EQ(file_text(fs::path(kept_w)), "second");
    EXPECT_EQ(::GetFileAttributesW(kept_w.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ::SetFileAttributesW(installer_w.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WindowsText, TheKeptCopyIsTheRunningProgramReadFromItsHeldFile) {
    platform::hold_running_program();
    std::string why;
    const std::optional<fs::path> running = platform::held_program(&why);
    ASSERT_TRUE(running) << why;
    install::routine::windows_os::WindowsBackendOptions bo;
    bo.execute = recording(recorded);
    bo.is_elevated = [] { return true; };
    bo.installer_src = running;
    bo.user_logs = [] { return std::vector<install::routine::UserLogDir>{}; };
    install::routine::windows_os::WindowsBackend b(bo);
    install::AnswersFields f;
    f.install_dir = fs::path(install_w);
    f.data_dir = fs::path(data_w);
    const install::Answers a{f};
    const auto o = b.options(a);
    install::routine::windows_os::_uninstaller(b, a, o);
    const fs::path kept = fs::path(install_w + L"\\uninstall\\orvane-installer.exe");
    EXPECT_TRUE(file_text(kept) == file_text(*running));
    EXPECT_GT(fs::file_size(kept), 1000u);
    EXPECT_EQ(::GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(WindowsText, TheAccountNameReachesTheOperatorsGroupCommandIntact) {
    SavedVariable user(L"USERNAME");
    set_variable(L"USERNAME", USER_W);
    // net is the echo program here, writing the words it was given into a file.
    const fs::path said = fs::path(base_w) / "net.txt";
    auto exec = recording(recorded, [&](const platform::Argv& argv, const platform::RunOptions& o) {
        if (argv.front() != "net" || argv.size() != 5) return platform::CommandResult{-12345, "", ""};
        platform::Argv echo{echo_program(), "to", platform::utf8_text(said)};
        echo.insert(echo.end(), argv.begin() + 1, argv.end());
        return platform::system_execute()->run(echo, o);
    });
    auto b = backend(exec);
    install::AnswersFields f;
    f.install_dir = fs::path(install_w);
    f.data_dir = fs::path(data_w);
    const install::Answers a{f};
    const install::routine::windows_os::ProductOptions o = b->options(b->context(a));
    ASSERT_TRUE(o.user);
    EXPECT_EQ(*o.user, utf8(USER_W));
    install::routine::windows_os::_group(*b, o);
    EXPECT_EQ(file_text(said), "[localgroup]\n[" + std::string(install::routine::windows_os::OPERATORS_GROUP) + "]\n[" +
                                   utf8(USER_W) + "]\n[/add]\n");
}

TEST_F(WindowsText, AMemberNamedInCyrillicSurvivesTheRollBacksMembersCheck) {
    // The members query is the echo program here, writing the member's line as UTF-8 as the script does
    // once its console output is UTF-8; the real runner reads it as the call asks. Иван was a member
    // before the run, bob was not.
    const std::string ivan = utf8(L"\u0418\u0432\u0430\u043d");
    std::vector<platform::Argv> deleted;
    auto exec = recording(recorded, [&](const platform::Argv& argv, const platform::RunOptions& o) {
        if (argv.front() == "powershell" && argv.back().find("Get-LocalGroupMember") != std::string::npos)
            return platform::system_execute()->run({echo_program(), "utf8", "MEMBER PC\\" + ivan + "\n"}, o);
        if (argv.front() == "net" && argv.back() == "/delete") deleted.push_back(argv);
        return platform::CommandResult{-12345, "", ""};
    });
    fs::create_directories(fs::path(install_w));
    std::ofstream(fs::path(install_w) / "install.json", std::ios::binary)
        << R"({"format": "orvane-install", "users": ["bob", ")" << ivan << R"("]})";
    auto b = backend(exec);
    install::AnswersFields f;
    f.action = "upgrade";
    f.install_dir = fs::path(install_w);
    f.data_dir = fs::path(data_w);
    const install::Answers a{f};
    const install::routine::windows_os::ProductOptions o = b->options(b->context(a));
    const auto undo = install::routine::windows_os::_undo_group(*b, o);
    undo();
    const std::string group(install::routine::windows_os::OPERATORS_GROUP);
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), platform::Argv{"net", "localgroup", group, "bob", "/delete"}),
              deleted.end());
    for (const auto& argv : deleted) EXPECT_NE(argv[3], ivan) << "a member from before the run was removed";
}

TEST_F(WindowsText, ANonAsciiVariablePassesThroughTheDevelopmentInstallsToolCommands) {
    SavedVariable probe(L"ORVANE_PROBE"), profile(L"USERPROFILE");
    set_variable(L"ORVANE_PROBE", USER_W + L" " + NAME_W);
    set_variable(L"USERPROFILE", base_w);
    install::routine::windows_os::Options o;
    o.program_dir = utf8(install_w);
    o.data_dir = utf8(data_w);
    o.dev_source = utf8(base_w);
    o.env_tool = "uv-tool";
    int n = 0;
    std::vector<std::string> seen;
    auto exec = recording(recorded, [&](const platform::Argv& argv, const platform::RunOptions& ro) {
        if (argv.front() != "uv-tool") return platform::CommandResult{-12345, "", ""};
        const fs::path said = fs::path(base_w) / ("tool" + std::to_string(n++) + ".txt");
        const platform::CommandResult r = platform::system_execute()->run(
            {echo_program(), "to", platform::utf8_text(said), "env", "ORVANE_PROBE"}, ro);
        seen.push_back(file_text(said));
        return r;
    });
    // Where the environment tool would have made the environment.
    fs::create_directories(fs::path(install_w) / ".venv" / "Lib" / "site-packages");
    install::routine::Runner r(false, {}, exec);
    install::windows_steps::DevDeps deps;
    deps.sleep = [](std::chrono::milliseconds) {};
    install::windows_steps::step_program(o, r, deps);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s, utf8(USER_W + L" " + NAME_W));
}

TEST_F(WindowsText, TheElevatedRerunsChildReceivesItsInstallFolderUnchanged) {
    const fs::path said = fs::path(base_w) / "child.txt";
    install::elevate::ReexecOptions ro;
    ro.platform = "win32";
    ro.plan = install::elevate::ElevationPlan(std::string(install::elevate::RUNAS),
                                              {echo_program(), "to", platform::utf8_text(said), "--install-dir",
                                               utf8(install_w), "--data-dir", utf8(data_w)});
    EXPECT_EQ(install::elevate::reexec_elevated({}, ro), 0);
    EXPECT_EQ(file_text(said), "[--install-dir]\n[" + utf8(install_w) + "]\n[--data-dir]\n[" + utf8(data_w) + "]\n");
}
