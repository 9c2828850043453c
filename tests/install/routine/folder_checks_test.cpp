#include "orvane/install/routine/folder_checks.hpp"

#include <gtest/gtest.h>

#include "orvane/install/routine/linux/installed.hpp"

#include <functional>
#include <vector>

#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

std::string config_header_line() { return "# Written by the Orvane installer; every key is documented.\n"; }

std::string not_empty(const char* what_key, const fs::path& p) {
    return t("installer.routine.folder_not_empty", {{"what", t(what_key)}, {"path", p}});
}
std::string is_file(const char* what_key, const fs::path& p) {
    return t("installer.routine.folder_is_file", {{"what", t(what_key)}, {"path", p}});
}

TEST(FolderProblem, Table) {
    TempDir tmp;
    fs::path inst = tmp / "opt", data = tmp / "data";
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);  // both missing
    fs::create_directories(inst);
    fs::create_directories(data);
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);  // both empty

    write_file(inst / "uninstall", "");
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);  // only the leftover entry
    write_file(inst / "other", "");
    EXPECT_EQ(folder_problem(inst, data), not_empty("installer.folders.what_program", inst));
    write_file(inst / "install.json", R"({"format": "orvane-install"})");
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);  // an install of ours

    write_file(data / "config.toml", config_header_line());
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);
    fs::remove(data / "config.toml");
    write_file(data / "photos.db", "x");
    write_file(inst / "install.json", R"({"format": "orvane-install", "data_dir": ")" + data.string() + "\"}");
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);  // the manifest names it

    fs::path file = tmp / "file";
    write_file(file, "x");
    EXPECT_EQ(folder_problem(file, file), is_file("installer.folders.what_program", file));
    fs::create_directory_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(folder_problem(inst, tmp / "dangling"), std::nullopt);
}

// A data folder kept by an uninstall is installed over again: its configuration (whatever the person
// made of it) or the installer's own records mark it.
// A folder that cannot be read is a refusal naming it (and which folder it is), never an escaping error.
TEST(FolderProblem, AnUnreadableFolderIsARefusalNamingIt) {
    TempDir tmp;
    const fs::path too_long = tmp.path() / std::string(300, 'x');  // ENAMETOOLONG, even for root
    const std::string reason = std::error_code(ENAMETOOLONG, std::generic_category()).message();
    struct Case {
        fs::path install, data;
        const char* what_key;
        fs::path named;
    };
    const Case cases[] = {
        {too_long, tmp.path() / "data", "installer.folders.what_program", too_long},
        {tmp.path() / "opt", too_long, "installer.folders.what_data", too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.string());
        EXPECT_EQ(
            folder_problem(c.install, c.data),
            t("installer.routine.folder_unreadable", {{"what", t(c.what_key)}, {"path", c.named}, {"error", reason}}));
    }
}

TEST(FolderProblem, KeptDataFolders) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> fill;
        bool ours;
    };
    const Row rows[] = {
        {"config_with_the_header", [](const fs::path& d) { write_file(d / "config.toml", config_header_line()); },
         true},
        {"config_edited_above_the_header",
         [](const fs::path& d) {
             write_file(d / "config.toml", "# my port\n" + config_header_line());
             write_file(d / "logs" / "service.log", "x");
         },
         true},
        {"config_of_a_single_line", [](const fs::path& d) { write_file(d / "config.toml", "a = 1\n"); }, true},
        {"only_the_agreement_record", [](const fs::path& d) { write_file(d / "eula.json", "{}"); }, true},
        {"only_the_consent_record", [](const fs::path& d) { write_file(d / "telemetry" / "consent.json", "{}"); },
         true},
        {"config_is_a_folder", [](const fs::path& d) { fs::create_directories(d / "config.toml" / "x"); }, false},
        {"eula_is_a_folder", [](const fs::path& d) { fs::create_directories(d / "eula.json"); }, false},
        {"somebody_elses_files", [](const fs::path& d) { write_file(d / "photos.db", "x"); }, false},
        {"consent_record_in_the_wrong_place", [](const fs::path& d) { write_file(d / "consent.json", "{}"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path inst = tmp / "opt", data = tmp / "data";
        fs::create_directories(data);
        row.fill(data);
        EXPECT_EQ(folder_problem(inst, data),
                  row.ours ? std::nullopt : std::optional(not_empty("installer.folders.what_data", data)));
        // Judged through a link the same way.
        fs::create_directory_symlink(data, tmp / "link");
        EXPECT_EQ(folder_problem(inst, tmp / "link"),
                  row.ours ? std::nullopt : std::optional(not_empty("installer.folders.what_data", tmp / "link")));
    }
}

// A program folder that holds only what the Linux install itself puts there (a fresh install killed
// during the copy leaves its half-made app and no manifest) is the installer's to use again.
TEST(FolderProblem, ProgramFolderOfAKilledRun) {
    struct Row {
        const char* name;
        std::vector<const char*> entries;
        bool ours_on_linux;
    };
    const Row rows[] = {
        {"half_copied_app", {"app/lib/x"}, true},
        {"everything_the_install_writes",
         {"app/orvane-core", "app.old/orvane-core", "update/x", "update-request/new/r", "icon-folders.json",
          "made-folders.json", "orvane-installer", "uninstall"},
         true},
        // Killed right after it made the folders above the program folder, before the copy began.
        {"the_record_of_the_folders_made_above", {"made-folders.json"}, true},
        {"app_beside_a_foreign_file", {"app/x", "notes.txt"}, false},
        {"a_look_alike_name", {"app2/x"}, false},
        {"a_hidden_foreign_entry", {"app/x", ".keep"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path inst = tmp / "opt", data = tmp / "data";
        for (const char* e : row.entries) write_file(inst / e, "x");
        const auto refused = std::optional(not_empty("installer.folders.what_program", inst));
        EXPECT_EQ(folder_problem(inst, data, "linux"), row.ours_on_linux ? std::nullopt : refused);
        // The other platforms' programs folders keep their own rule: only the uninstall leftover.
        EXPECT_EQ(folder_problem(inst, data, "win32"), refused);
        EXPECT_EQ(folder_problem(inst, data, "darwin"), refused);
    }
    TempDir tmp;
    write_file(tmp / "opt" / "uninstall", "");
    EXPECT_EQ(folder_problem(tmp / "opt", tmp / "data", "win32"), std::nullopt);
}

TEST(DevInstallProblem, Table) {
    TempDir tmp;
    fs::path unit = tmp / "orvane.service";
    // The unit as the one finder reads it.
    auto dev_install_problem = [&](const fs::path&, const fs::path& install) -> std::optional<std::string> {
        const auto r = service_unit(ServiceUnitDeps{{tmp.path()}, "orvane.service", false, nullptr}).reading;
        if (!r) return std::nullopt;
        return routine::dev_install_problem(r->working_dir, r->programs.empty() ? fs::path() : r->programs.back(),
                                            install);
    };
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);  // no unit
    write_file(unit, unit_text("/opt/orvane/app", "/var/lib/orvane"));
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    write_file(unit, "[Service]\nWorkingDirectory=/home/u/src\nExecStart=/home/u/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), t("installer.routine.dev_install", {{"where", "/home/u/src"}}));
    write_file(unit, "[Service]\nExecStart=\"/home/u/my src/run.sh\"\n");
    // Read as systemd reads it: the quoted path is one word, and blanks around "=" belong to neither side.
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"),
              t("installer.routine.dev_install", {{"where", "/home/u/my src"}}));
    write_file(unit, "[Service]\nExecStart =/home/u/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), t("installer.routine.dev_install", {{"where", "/home/u/src"}}));
    // The last ExecStart runs; a comment and a continuation line are read as systemd reads them.
    write_file(unit, "[Service]\nExecStart=/srv/a/run.sh\n# ExecStart=/x\nExecStart=\\\n  /home/u/b/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), t("installer.routine.dev_install", {{"where", "/home/u/b"}}));
    fs::create_directories(tmp / "checkout");
    write_file(tmp / "checkout" / "run.sh", "");
    write_file(unit, "[Service]\nWorkingDirectory=" + (tmp / "checkout").string() + "\nExecStart=/usr/bin/python3 x\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"),
              t("installer.routine.dev_install", {{"where", tmp / "checkout"}}));
    write_file(unit, "[Service]\nWorkingDirectory=/srv/old\nExecStart=/srv/old/orvane-core supervise\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    // Only blanks and tabs separate words, as in systemd: a no-break space is part of the path.
    write_file(unit, "[Service]\nExecStart=/home/u/src/run.sh\xc2\xa0/home/u/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"),
              t("installer.routine.dev_install", {{"where", "/home/u/src/run.sh\xc2\xa0/home/u/src"}}));
    // A checkout inside the program folder is the program folder's own business.
    write_file(unit, "[Service]\nWorkingDirectory=/opt/orvane/src\nExecStart=/opt/orvane/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    write_file(unit, "[Service]\nWorkingDirectory=/opt/orvane2\nExecStart=/opt/orvane2/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"),
              t("installer.routine.dev_install", {{"where", "/opt/orvane2"}}));
}

}  // namespace
}  // namespace orvane::install::routine
