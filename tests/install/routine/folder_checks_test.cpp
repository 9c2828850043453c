#include "orvane/install/routine/folder_checks.hpp"

#include <gtest/gtest.h>

#include "orvane/install/routine/linux_texts.hpp"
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

    // A data folder with somebody's config.toml is not ours; ours carries the header or the manifest names it.
    write_file(data / "config.toml", "a = 1\n");
    EXPECT_EQ(folder_problem(inst, data), not_empty("installer.folders.what_data", data));
    write_file(data / "config.toml", config_header_line());
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);
    write_file(data / "config.toml", "a = 1\n");
    write_file(inst / "install.json", R"({"format": "orvane-install", "data_dir": ")" + data.string() + "\"}");
    EXPECT_EQ(folder_problem(inst, data), std::nullopt);

    fs::path file = tmp / "file";
    write_file(file, "x");
    EXPECT_EQ(folder_problem(file, file), is_file("installer.folders.what_program", file));
    fs::create_directory_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(folder_problem(inst, tmp / "dangling"), std::nullopt);
}

TEST(DevInstallProblem, Table) {
    TempDir tmp;
    fs::path unit = tmp / "orvane.service";
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);  // no unit
    write_file(unit, unit_text("/opt/orvane/app", "/var/lib/orvane"));
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    write_file(unit, "[Service]\nWorkingDirectory=/home/u/src\nExecStart=/home/u/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), t("installer.routine.dev_install", {{"where", "/home/u/src"}}));
    write_file(unit, "[Service]\nExecStart=\"/home/u/my src/run.sh\"\n");
    // The quotes go and the value is split at blanks first, so the last word is "src/run.sh".
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), t("installer.routine.dev_install", {{"where", "src"}}));
    write_file(unit, "[Service]\nExecStart =/home/u/src/run.sh\n");  // a blank before "=" is another key
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    fs::create_directories(tmp / "checkout");
    write_file(tmp / "checkout" / "run.sh", "");
    write_file(unit, "[Service]\nWorkingDirectory=" + (tmp / "checkout").string() + "\nExecStart=/usr/bin/python3 x\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"),
              t("installer.routine.dev_install", {{"where", tmp / "checkout"}}));
    write_file(unit, "[Service]\nWorkingDirectory=/srv/old\nExecStart=/srv/old/orvane-core supervise\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    // A no-break space separates words too.
    write_file(unit, "[Service]\nExecStart=/home/u/src/run.sh\xc2\xa0/home/u/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), t("installer.routine.dev_install", {{"where", "/home/u/src"}}));
    // A checkout inside the program folder is the program folder's own business.
    write_file(unit, "[Service]\nWorkingDirectory=/opt/orvane/src\nExecStart=/opt/orvane/src/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"), std::nullopt);
    write_file(unit, "[Service]\nWorkingDirectory=/opt/orvane2\nExecStart=/opt/orvane2/run.sh\n");
    EXPECT_EQ(dev_install_problem(unit, "/opt/orvane"),
              t("installer.routine.dev_install", {{"where", "/opt/orvane2"}}));
}

}  // namespace
}  // namespace orvane::install::routine
