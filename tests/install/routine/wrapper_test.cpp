// The command wrapper, run by sh over awkward paths.
#include "orvane/install/routine/wrapper.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

TEST(WrapperScript, RunsTheRightProgramWithAwkwardPaths) {
    TempDir tmp;
    fs::path dir = tmp / "it's $a \"b\" %c\\d";
    fs::create_directories(dir);
    write_file(dir / "core", "#!/bin/sh\necho core \"$@\"\n");
    write_file(dir / "inst", "#!/bin/sh\necho inst \"$@\"\n");
    ::chmod((dir / "core").c_str(), 0755);
    ::chmod((dir / "inst").c_str(), 0755);
    // The test's own account stands in for root, which the folders above it belong to.
    const uid_t me = ::geteuid();
    write_file(tmp / "with", wrapper_script(dir / "core", dir / "inst", std::nullopt, me));
    write_file(tmp / "without", wrapper_script(dir / "core", std::nullopt, std::nullopt, me));
    auto run = [&](const char* script, const char* args) {
        std::string cmd = "sh '" + (tmp / script).string() + "' " + args + " >'" + (tmp / "out").string() + "' 2>&1";
        int rc = std::system(cmd.c_str());
        return std::make_pair(WEXITSTATUS(rc), read_file(tmp / "out"));
    };
    EXPECT_EQ(run("with", "uninstall --headless"),
              std::make_pair(0, std::string("inst --action uninstall --headless\n")));
    EXPECT_EQ(run("with", "tray x"), std::make_pair(0, std::string("core tray x\n")));
    // The wrapper of an install names its program folder; a folder given after the word still wins.
    write_file(tmp / "with_dir", wrapper_script(dir / "core", dir / "inst", dir, me));
    EXPECT_EQ(run("with_dir", "uninstall --headless"),
              std::make_pair(0, "inst --action uninstall --install-dir " + dir.string() + " --headless\n"));
    EXPECT_EQ(run("with_dir", "tray x"), std::make_pair(0, std::string("core tray x\n")));
    EXPECT_THROW(wrapper_script("/a", fs::path("/b"), fs::path("/c\nd")), ValueError);
    auto [rc, out] = run("without", "uninstall");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, t("installer.routine.uninstaller_not_kept") + "\n");
    // Only the uninstall branch differs.
    for (const std::optional<uid_t> owner : {std::optional<uid_t>(0), std::optional<uid_t>()}) {
        auto with = wrapper_script("/a", fs::path("/b"), std::nullopt, owner);
        auto without = wrapper_script("/a", std::nullopt, std::nullopt, owner);
        const auto branch = with.find("if [ \"$1\" = \"uninstall\" ]");
        EXPECT_EQ(with.substr(0, branch), without.substr(0, branch));
        EXPECT_EQ(with.substr(with.find("\nfi\n")), without.substr(without.find("\nfi\n")));
    }
}

// Every script the installer writes is valid POSIX shell, with the checks and without.
TEST(WrapperScript, IsValidShell) {
    TempDir tmp;
    int n = 0;
    for (const std::optional<uid_t> owner :
         {std::optional<uid_t>(0), std::optional<uid_t>(1000), std::optional<uid_t>()})
        for (const bool kept : {true, false}) {
            const fs::path file = tmp / std::to_string(n++);
            write_file(file, wrapper_script("/opt/it's/app/core",
                                            kept ? std::optional<fs::path>("/opt/it's/inst") : std::nullopt,
                                            fs::path("/opt/it's"), owner));
            EXPECT_EQ(std::system(("sh -n '" + file.string() + "'").c_str()), 0) << file;
        }
}

// "orvane uninstall" runs the kept installer as root (or the installer asks for root's rights): nothing
// another account could have changed is started, as sshd refuses a key file others may write to. The
// refusal is the one the kept installer's own start gives.
TEST(WrapperScript, StartsOnlyWhatNobodyElseCouldHaveChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    constexpr uid_t OTHER = 4321;  // no account of this system
    const uid_t NOBODY = 65534;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;  // in the test folder, which holds p/inst and p/core
        const char* run;                             // the program folder as the wrapper names it
        const char* refused;                         // what the refusal names; none: it runs
    } cases[] = {
        {"root's alone", [](const fs::path&) {}, "p", nullptr},
        {"the program folder given to another user", [&](const fs::path& d) { ::chown((d / "p").c_str(), OTHER, 0); },
         "p", "p"},
        {"to an account with a name", [&](const fs::path& d) { ::chown((d / "p").c_str(), NOBODY, 0); }, "p", "p"},
        {"given away and group-writable",
         [&](const fs::path& d) {
             ::chown((d / "p").c_str(), OTHER, 0);
             ::chmod((d / "p").c_str(), 0775);
         },
         "p", "p"},
        {"everyone may write to it", [](const fs::path& d) { ::chmod((d / "p").c_str(), 0777); }, "p", "p"},
        {"a sticky folder everyone may write to", [](const fs::path& d) { ::chmod((d / "p").c_str(), 01777); }, "p",
         nullptr},
        {"the kept installer others may write to, sticky bit or not",
         [](const fs::path& d) { ::chmod((d / "p" / "inst").c_str(), 01757); }, "p", "p/inst"},
        {"the kept installer given away", [&](const fs::path& d) { ::chown((d / "p" / "inst").c_str(), OTHER, 0); },
         "p", "p/inst"},
        {"a folder above that others may write to", [](const fs::path& d) { ::chmod(d.c_str(), 0757); }, "p", ""},
        {"another user's link on the way",
         [&](const fs::path& d) {
             fs::create_directory_symlink(d / "p", d / "l");
             ::lchown((d / "l").c_str(), OTHER, 0);
         },
         "l", "l"},
        {"root's link to root's folder", [](const fs::path& d) { fs::create_directory_symlink("p", d / "l"); }, "l",
         nullptr},
        {"root's link into another user's folder",
         [&](const fs::path& d) {
             fs::create_directories(d / "u" / "x");
             fs::rename(d / "p", d / "u" / "x" / "p");
             ::chown((d / "u").c_str(), OTHER, 0);
             fs::create_directory_symlink("u/x/p", d / "l");
         },
         "l", "u"},
        {"a link with .. is followed from where it stands",
         [&](const fs::path& d) {
             fs::create_directories(d / "a" / "b");
             fs::create_directories(d / "u");
             fs::rename(d / "p", d / "u" / "p");
             ::chown((d / "u").c_str(), OTHER, 0);
             fs::create_directory_symlink("../../u/p", d / "a" / "b" / "l");
         },
         "a/b/l", "u"},
        {"a quote in the folder's name",
         [&](const fs::path& d) {
             fs::rename(d / "p", d / "it's");
             ::chown((d / "it's").c_str(), OTHER, 0);
         },
         "it's", "it's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path d = tmp / "in";
        fs::create_directories(d / "p");
        ::chmod(d.c_str(), 0755);
        write_file(d / "p" / "inst", "#!/bin/sh\necho inst \"$@\"\n");
        write_file(d / "p" / "core", "#!/bin/sh\necho core \"$@\"\n");
        ::chmod((d / "p" / "inst").c_str(), 0755);
        ::chmod((d / "p" / "core").c_str(), 0755);
        c.setup(d);
        const fs::path folder = d / c.run;
        const fs::path inst = folder / "inst";
        write_file(tmp / "orvane", wrapper_script(folder / "core", inst, folder));
        const std::string cmd =
            "sh '" + (tmp / "orvane").string() + "' uninstall --headless >'" + (tmp / "out").string() + "' 2>&1";
        const int rc = WEXITSTATUS(std::system(cmd.c_str()));
        const std::string out = read_file(tmp / "out");
        if (!c.refused) {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(out, "inst --action uninstall --install-dir " + folder.string() + " --headless\n");
            continue;
        }
        EXPECT_EQ(rc, 2) << out;
        const auto said = untrusted_program_problem(inst);
        ASSERT_TRUE(said);
        EXPECT_EQ(out, *said + "\n");
        const fs::path named = std::string(c.refused).empty() ? d : d / c.refused;
        EXPECT_NE(out.find(named.string() + " "), std::string::npos) << out;
        // The installed program beside it is refused to root as well.
        const std::string tray = "sh '" + (tmp / "orvane").string() + "' tray >/dev/null 2>&1";
        EXPECT_EQ(WEXITSTATUS(std::system(tray.c_str())), std::string(c.refused) == "p/inst" ? 0 : 2);
    }
}

}  // namespace
}  // namespace orvane::install::routine

namespace orvane::install::routine {
namespace {

// A test folder that holds p/inst and p/core, each printing how it was started, where and with what.
struct Installed {
    TempDir tmp;
    fs::path d = tmp / "in";
    Installed() {
        fs::create_directories(d / "p");
        ::chmod(d.c_str(), 0755);
        for (const char* name : {"inst", "core"}) {
            write_file(d / "p" / name, std::string("#!/bin/sh\necho ") + name + " \"$0\" \"$(pwd)\" \"$PWD\" \"$@\"\n");
            ::chmod((d / "p" / name).c_str(), 0755);
        }
    }
    // The wrapper of the install in `folder` (below the test folder), run with `args` from the folder `cwd`.
    std::pair<int, std::string> run(const std::string& folder, const std::string& args,
                                    const std::string& before = "") {
        const fs::path f = d / folder;
        write_file(tmp / "orvane", before + wrapper_script(f / "core", f / "inst", f));
        const std::string cmd = "cd '" + tmp.path().string() + "' && sh '" + (tmp / "orvane").string() + "' " + args +
                                " >'" + (tmp / "out").string() + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        return {WEXITSTATUS(rc), read_file(tmp / "out")};
    }
};

// A program whose folder was moved away, or removed and left for anyone who may write to the folder above
// to make again, is never started: root's "orvane uninstall" and root's "orvane" say which part is gone.
TEST(WrapperScript, APartThatIsNotThereIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's command is judged only for root";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        const char* run;      // the program folder as the wrapper names it
        const char* missing;  // the part the refusal names
        bool core_runs;       // root's "orvane" still starts the installed program
    } cases[] = {
        {"the program folder moved away", [](const fs::path& d) { fs::rename(d / "p", d / "p.away"); }, "p", "p",
         false},
        {"the kept installer gone", [](const fs::path& d) { fs::remove(d / "p" / "inst"); }, "p", "p/inst", true},
        {"a link to a folder that is gone",
         [](const fs::path& d) {
             fs::create_directory_symlink("gone/p", d / "l");
             fs::rename(d / "p", d / "p.away");
         },
         "l", "gone", false},
        {"a link at the kept installer leading nowhere",
         [](const fs::path& d) {
             fs::remove(d / "p" / "inst");
             fs::create_symlink("none", d / "p" / "inst");
         },
         "p", "p/none", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed in;
        c.setup(in.d);
        const fs::path folder = in.d / c.run;
        auto [rc, out] = in.run(c.run, "uninstall --headless");
        EXPECT_EQ(rc, 2) << out;
        EXPECT_EQ(out, *untrusted_program_problem(folder / "inst") + "\n");
        const std::string named = (in.d / c.missing).string() + " does not exist";
        EXPECT_NE(out.find(named), std::string::npos) << out;
        std::tie(rc, out) = in.run(c.run, "tray");
        if (c.core_runs) {
            EXPECT_EQ(rc, 0) << out;
            continue;
        }
        EXPECT_EQ(rc, 2) << out;
        EXPECT_EQ(out, *untrusted_program_problem(folder / "core") + "\n");
    }
}

// What was judged is what starts: the program runs from the descriptor the walk opened and judged, in the
// folder the command was given in, with the arguments as given.
TEST(WrapperScript, StartsThroughWhatItJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's command is judged only for root";
    Installed in;
    const std::string cwd = in.tmp.path().string();
    for (const char* folder : {"p", "l"}) {
        SCOPED_TRACE(folder);
        if (std::string(folder) == "l") fs::create_directory_symlink("p", in.d / "l");
        EXPECT_EQ(in.run(folder, "uninstall ./x 'a b'"),
                  std::make_pair(0, "inst /proc/self/fd/9 " + cwd + " " + cwd + " --action uninstall --install-dir " +
                                        (in.d / folder).string() + " ./x a b\n"));
        EXPECT_EQ(in.run(folder, "tray ./x"),
                  std::make_pair(0, "core /proc/self/fd/9 " + cwd + " " + cwd + " tray ./x\n"));
    }
}

// A folder swapped for another between its check and its use (here as the walk enters it): the walk judges
// the folder it then holds, finds it is not the one it judged, and starts nothing.
TEST(WrapperScript, AFolderSwappedAfterItsCheckIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's command is judged only for root";
    Installed in;
    fs::create_directories(in.d / "q");
    write_file(in.d / "q" / "inst", "#!/bin/sh\necho swapped\n");
    ::chmod((in.d / "q" / "inst").c_str(), 0755);
    const std::string d = in.d.string();
    const std::string swap = "cd() {\n  if [ \"$3\" = ./p ] && [ -d '" + d + "/q' ]; then\n    command -p mv '" + d +
                             "/p' '" + d + "/p.old' && command -p mv '" + d + "/q' '" + d +
                             "/p'\n  fi\n  command cd \"$@\"\n}\n";
    auto [rc, out] = in.run("p", "uninstall", swap);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find(orvane::t("installer.routine.folder_doubt.changed", {{"folder", d + "/p"}})), std::string::npos)
        << out;
    EXPECT_EQ(out.find("swapped"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(in.d / "p.old")) << "the swap happened";
}

}  // namespace
}  // namespace orvane::install::routine
