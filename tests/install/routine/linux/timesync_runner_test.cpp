// The time-sync planner's program lookup, fixed environment, probe and step runner, against trusted
// folders of the test's own and real (harmless) child processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "install/routine/linux/scene.hpp"
#include "support/scoped_env.hpp"
#include "orvane/install/routine/linux/timesync.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::testing {
namespace {

using namespace timesync_linux;

// Two trusted folders of the test's own and a third one that only the installer's PATH names.
struct Trusted {
    TempDir tmp;
    // Lookups get first and second, in that order; elsewhere is left out of dirs() so that a hit
    // there would prove that PATH was searched.
    fs::path first = tmp / "first", second = tmp / "second", elsewhere = tmp / "elsewhere";
    Trusted() {
        // The first folder holds decoys under the same names as the usable programs in the second,
        // so a lookup has to go on after an unusable match.
        put(first / "chronyd", "#!/bin/sh\nexit 0\n", 0644);  // not executable
        fs::create_directories(first / "systemctl");          // a folder of that name
        put(second / "chronyd", "#!/bin/sh\nexit 0\n", 0755);
        put(second / "systemctl", "#!/bin/sh\nexit 0\n", 0755);
        put(elsewhere / "only-on-path", "#!/bin/sh\nexit 0\n", 0755);
        // A copy of env, run without arguments, prints the environment it was given, which lets a
        // test see exactly what the child received.
        fs::copy_file("/usr/bin/env", second / "show-env");
        ::chmod((second / "show-env").c_str(), 0755);
    }
    std::vector<std::string> dirs() const { return {first.string(), second.string()}; }
    // The runner's collaborators: these folders instead of the system's, the real command execution.
    CommandDeps deps() const {
        CommandDeps d;
        // The lambda owns a copy of the folder list, so it does not refer back to this object. The
        // folders themselves must still exist when a command runs, so the Trusted object has to
        // outlive the calls.
        d.resolve = [dirs = dirs()](const std::string& name) { return resolve_command(name, dirs); };
        return d;
    }
    // Writes into the second folder, where deps() can find it, and returns the bare name so that
    // the call can stand directly inside an argument list.
    std::string script(const std::string& name, const std::string& body) const {
        put(second / name, "#!/bin/sh\n" + body + "\n", 0755);
        return name;
    }
};

TEST(ResolveCommand, OnlyTheGivenFolders) {
    Trusted t;
    // PATH names the folder of only-on-path, yet the lookup of that name below must come back
    // empty.
    const orvane::testing::ScopedEnv path("PATH", t.elsewhere.string() + ":" + t.second.string());
    struct Row {
        const char* name;
        std::string command;
        std::optional<std::string> want;
    };
    // An absolute path is returned even though nothing exists there. A relative path with a slash
    // is refused, since it would depend on the current folder.
    const Row rows[] = {
        {"absolute_kept_unchecked", "/opt/tool/bin/x", "/opt/tool/bin/x"},
        {"relative_with_slash", "bin/x", std::nullopt},
        {"not_executable_passed_over", "chronyd", (t.second / "chronyd").string()},
        {"folder_passed_over", "systemctl", (t.second / "systemctl").string()},
        {"search_path_ignored", "only-on-path", std::nullopt},
        {"found_nowhere", "no-such-program", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolve_command(row.command, t.dirs()), row.want);
    }
    // The folder text is taken as given, a trailing "/" included.
    EXPECT_EQ(resolve_command("chronyd", {t.second.string() + "/"}), t.second.string() + "//chronyd");
    std::vector<std::string> asked;
    // The third argument replaces the check for an executable file. Recording the questions shows
    // that the folders are tried in order and that the search ends at the first yes: /c is not
    // asked.
    auto said_yes = resolve_command("chronyd", {"/a", "/b", "/c"}, [&](const std::string& p) {
        asked.push_back(p);
        return p == "/b/chronyd";
    });
    EXPECT_EQ(said_yes, "/b/chronyd");
    EXPECT_EQ(asked, (std::vector<std::string>{"/a/chronyd", "/b/chronyd"}));
    EXPECT_FALSE(timesync_linux::detail::_is_exec((t.first / "chronyd").string()));
    // A folder usually carries execute bits as well, so the check has to look at the file type and
    // not just at permissions.
    EXPECT_FALSE(timesync_linux::detail::_is_exec((t.first / "systemctl").string()));
    EXPECT_FALSE(timesync_linux::detail::_is_exec((t.tmp / "missing").string()));
    EXPECT_TRUE(timesync_linux::detail::_is_exec((t.second / "chronyd").string()));
}

TEST(CleanEnvironment, FixedEntriesAndTheStepsOwn) {
    EXPECT_EQ(clean_env(), (Env{{"PATH", "/usr/bin:/usr/sbin:/bin:/sbin"}, {"LANG", "C"}, {"LC_ALL", "C"}}));
    EXPECT_EQ(clean_env({{"DEBIAN_FRONTEND", "noninteractive"}}).size(), 4u);
    // Overriding LANG leaves LC_ALL at C, and LC_ALL outranks LANG in the C library, so a step
    // that wants another locale must set LC_ALL.
    const Env lang = clean_env({{"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(lang.at("LANG"), "en_US.UTF-8");
    EXPECT_EQ(lang.at("LC_ALL"), "C");
    EXPECT_EQ(clean_env({{"PATH", "/x"}}).at("PATH"), "/x");
    // The process's own PATH must not leak into the fixed entries.
    const orvane::testing::ScopedEnv path("PATH", "/somewhere/else");
    EXPECT_EQ(clean_env().at("PATH"), SAFE_PATH);
}

// A set makes the comparison independent of the order in which the variables are printed.
std::set<std::string> lines_of(const std::string& text) {
    auto lines = text_forms::splitlines(text);
    return {lines.begin(), lines.end()};
}

TEST(StepRunner, RunsFromTheTrustedFoldersWithTheExactEnvironment) {
    const auto allowed = orvane::testing::exec_allowed();
    Trusted t;
    const orvane::testing::ScopedEnv path("PATH", t.elsewhere.string() + ":/usr/bin:/bin");
    const CommandDeps deps = t.deps();
    // Also in an elevated run, the step's environment is the one the child sees.
    auto [code, env] = run_with(deps, {"show-env"}, {{"DEBIAN_FRONTEND", "noninteractive"}});
    EXPECT_EQ(code, 0);
    // Equality of the whole set rules out inherited variables. The program runs directly and not
    // through a shell, which would add variables of its own.
    EXPECT_EQ(lines_of(env), (std::set<std::string>{"DEBIAN_FRONTEND=noninteractive", "LANG=C", "LC_ALL=C",
                                                    "PATH=/usr/bin:/usr/sbin:/bin:/sbin"}));
    // The step's LC_ALL takes the place of the fixed one and adds no second entry.
    EXPECT_EQ(lines_of(run_with(deps, {"show-env"}, {{"LC_ALL", "de_DE.UTF-8"}}).second),
              (std::set<std::string>{"LANG=C", "LC_ALL=de_DE.UTF-8", "PATH=/usr/bin:/usr/sbin:/bin:/sbin"}));

    struct Row {
        const char* name;
        std::vector<std::string> argv;
        int code;
        std::string output;
    };
    // 3000 + 2000 characters: the first 1000 of standard output are cut.
    const std::string tail_of_out(2000, 'o'), all_of_err(2000, 'e');
    // The script prints 4000 two-byte characters and then 3000 bytes to standard error. Of these
    // 7000 characters the last 4000 are kept: 1000 accents and the 3000 letters. A limit in bytes
    // would have kept 500 accents.
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";  // 1000 characters, 2000 bytes
    // A command that is not found gives 127 and no exception. Its message quotes the fixed search
    // path although deps() looked in the test's folders. Death by a signal gives the negated
    // number, so TERM, 15, becomes -15.
    const Row rows[] = {
        {"search_path_ignored", {"only-on-path"}, 127, "only-on-path: not found in /usr/bin:/usr/sbin:/bin:/sbin"},
        {"empty_argv", {}, 127, ": not found in /usr/bin:/usr/sbin:/bin:/sbin"},
        {"exit_code_and_both_streams", {t.script("three", "echo out; echo err >&2; exit 3")}, 3, "out\nerr\n"},
        {"signal_is_negative", {t.script("killed", "kill -TERM $$")}, -15, ""},
        {"cr_and_crlf_folded", {t.script("lines", "printf 'a\\r\\nb\\rc\\n'")}, 0, "a\nb\nc\n"},
        {"tail_keeps_the_end_of_stderr",
         {t.script("chatty", "head -c 3000 /dev/zero | tr '\\000' o; head -c 2000 /dev/zero | tr '\\000' e >&2")},
         0,
         tail_of_out + all_of_err},
        {"tail_counts_characters",
         {t.script("accents",
                   "i=0; while [ $i -lt 4000 ]; do printf '\\303\\251'; i=$((i+1)); done; "
                   "head -c 3000 /dev/zero | tr '\\000' e >&2")},
         0,
         accents + std::string(3000, 'e')},
        // The resolved path comes first, the other words unchanged.
        {"arguments_pass_unchanged",
         {t.script("args", "printf '%s|' \"$0\" \"$@\""), "a b", "*", ""},
         0,
         (t.second / "args").string() + "|a b|*||"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [got_code, got_output] = run_with(deps, row.argv, {});
        EXPECT_EQ(got_code, row.code);
        EXPECT_EQ(got_output, row.output);
    }
}

TEST(SystemProbe, StatusOnlyAndKilledAtItsLimit) {
    const auto allowed = orvane::testing::exec_allowed();
    Trusted t;
    CommandDeps deps = t.deps();
    // Short enough to end the slow script quickly, and well above the 0.05 seconds that the quick
    // one sleeps.
    deps.probe_timeout = std::chrono::milliseconds(300);
    // 127 stands for no usable answer: an empty command, a program not found, or one killed at the
    // limit.
    EXPECT_EQ(probe_with(deps, {}), 127);
    EXPECT_EQ(probe_with(deps, {"only-on-path"}), 127);
    EXPECT_EQ(probe_with(deps, {t.script("noisy", "echo out; echo err >&2; exit 3")}), 3);
    // exec replaces the shell with sleep, so the kill hits the sleeping process itself and leaves
    // no child behind.
    EXPECT_EQ(probe_with(deps, {t.script("slow", "exec sleep 30")}), 127);
    EXPECT_EQ(probe_with(deps, {t.script("quick", "sleep 0.05; exit 0")}), 0);
    // Standard input is the null device: a probe that reads it ends at once.
    EXPECT_EQ(probe_with(deps, {t.script("reads", "read line || exit 4; exit 0")}), 4);
}

TEST(SystemProbe, ActiveOnlyForZero) {
    // 3 is what systemctl gives for an inactive unit and 127 is the probe's own failure code; both
    // have to read as not active.
    for (int status : {0, 3, 127}) {
        SCOPED_TRACE(status);
        std::vector<std::string> asked;
        bool active = timesync_linux::detail::_active("chrony", [&](const std::vector<std::string>& argv) {
            asked = argv;
            return status;
        });
        EXPECT_EQ(active, status == 0);
        EXPECT_EQ(asked, (std::vector<std::string>{"systemctl", "is-active", "--quiet", "chrony"}));
    }
}

TEST(OsRelease, UnicodeRules) {
    TempDir tmp;
    // Id and related ids lower-cased with Unicode rules, related ids split at any white space, a byte that
    // is not UTF-8 read as U+FFFD, a folder in place of the first file passed over.
    fs::create_directories(tmp / "folder");
    // The literals are split because a hex escape takes in every hex digit after it: without the
    // break, the B and E of BER would join the escape before them.
    put(tmp / "os-release",
        "ID=\"\xC3\x9C"
        "BER\"\nID_LIKE=\"Ubuntu\xE2\x80\x83\xC2\xA0"
        "Debian\tArch\"\nNAME=\"Caf\xE9 OS\"\n");
    Distro d = detect_distro({(tmp / "folder").string(), (tmp / "os-release").string()});
    EXPECT_EQ(d.id,
              "\xC3\xBC"
              "ber");
    EXPECT_EQ(d.id_like, (std::vector<std::string>{"ubuntu", "debian", "arch"}));
    EXPECT_EQ(d.name, "Caf\xEF\xBF\xBD OS");
    // The id itself has no known family, so apt comes from the related ids.
    EXPECT_EQ(d.package_manager, "apt");
    // With no readable file the result is an empty Distro, not an error.
    EXPECT_EQ(detect_distro({(tmp / "none").string()}), Distro{});

    struct Row {
        const char* name;
        const char* text;
        const char* key;
        bool kept;
    };
    // Letters and letter-like numbers of any script may form a key. A dash or a no-break space
    // inside the key drops the line, while Unicode space before the key is trimmed.
    const Row rows[] = {
        {"letters_of_any_script", "\xC3\x84\xC3\x96=1", "\xC3\x84\xC3\x96", true},
        {"roman_numeral", "\xE2\x85\xAB=1", "\xE2\x85\xAB", true},
        {"underscore_inside", "_X=1", "_X", true},
        {"no_break_space_in_key", "ID\xC2\xA0=x", "ID\xC2\xA0", false},
        {"dash_in_key", "ID-X=x", "ID-X", false},
        {"lead_space_trimmed_unicode", "\xE2\x80\x83ID=x", "ID", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_os_release(row.text).count(row.key), row.kept ? 1u : 0u);
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
