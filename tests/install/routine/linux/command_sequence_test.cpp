// The whole command sequence of a fresh install, time sync and desktop sessions included, as the
// recording fake saw it: nothing the installer starts may bypass the command seam.
#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/linux/timesync.hpp"

namespace orvane::install::routine::testing {
namespace {

struct FreshMachine : Scene {
    FreshMachine() {
        options.installer_src = tmp / "dist" / "orvane-installer";
        put(*options.installer_src, "installer", 0755);
        put(payload / "EULA.md", "# Licence\n\nText.\n");
        // The value differs from the one in the plan tests and must turn up as the last arguments
        // of the sh command in the transcript, which shows that it is read from the payload.
        put(payload / "orvane-chrony" / "chrony-orvane.conf", "makestep 1 -1\n");
        put(payload / "orvane-chrony" / "chrony-orvane.sources", "pool pool.example.org iburst\n");
        // The id debian is what leads to the apt-get commands and the /etc/chrony paths in the
        // transcript.
        put(tmp / "os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12\"\nVERSION_ID=12\n");
        // This account is the "ann" of the two usermod lines.
        options.invoking_user = []() -> std::optional<std::string> { return "ann"; };
        // The real time-sync plan, session restarts and runner, over a machine that exists only in
        // this folder: chrony is not installed, timesyncd runs, nobody is signed in.
        options.chrony_plan = {};
        options.chrony_runner = {};
        options.restart_trays = {};
        options.timesync.os_release = {(tmp / "os-release").string()};
        // Gives each bare name a fixed /usr/bin path without looking at the host. That is why the
        // time-sync commands carry a full path in the transcript while the installer's other
        // commands don't. The name must not be empty, as front() needs a first character.
        options.timesync.commands.resolve = [](const std::string& name) -> std::optional<std::string> {
            return name.front() == '/' ? name : "/usr/bin/" + name;
        };
        // Together with the empty path list below, this makes chrony count as not installed even
        // when the host has it.
        options.timesync.which = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        options.timesync.chronyd_paths = {};
        const fs::path inside = tmp.path();
        // Paths outside the temporary folder read as absent, so both drop-ins under /etc/chrony
        // count as missing and the config steps follow.
        options.timesync.read_text = [inside](const fs::path& p) -> std::optional<std::string> {
            if (p.string().rfind(inside.string(), 0) != 0) return std::nullopt;
            return timesync_linux::detail::_read(p);
        };
        // The fake is keyed by the resolved path, so these must agree with resolve above. Status 3
        // says chrony is not active and 0 says timesyncd is.
        exec.on({"/usr/bin/systemctl", "is-active", "--quiet", "chrony"}).returns(3);
        exec.on({"/usr/bin/systemctl", "is-active", "--quiet", "systemd-timesyncd"}).returns(0);
        // No wait unit exists before the package is installed, so is-enabled is never asked. The
        // missing drop-ins still bring in the step that enables it.
        exec.on({"/usr/bin/systemctl", "cat", "chrony-wait.service"}).returns(1);
        exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
        exec.on({"loginctl", "list-sessions", "--no-legend"}).returns(0, "");
    }
};

TEST(LinuxCommandSequence, FreshInstallWithChrony) {
    FreshMachine s;
    RunOptions o;
    ASSERT_EQ(
        routine::run(s.answers({.accept_licence = true, .tray = true, .install_chrony = true}), s.b(), *s.log, o).code,
        EXIT_OK);
    std::string got = s.exec.transcript();
    const std::string root = s.tmp.path().string();
    // Replaces every occurrence of the temporary folder, searching from the start each time. The
    // loop ends because "$ROOT" doesn't contain the folder's path.
    for (std::size_t at; (at = got.find(root)) != std::string::npos;) got.replace(at, root.size(), "$ROOT");
    const std::string& script = timesync_linux::DROPIN_SCRIPT;
    // Swaps the script's text for a short name, first occurrence only, so a second run of the
    // script would show up in full and fail the comparison.
    if (auto at = got.find(script); at != std::string::npos) got.replace(at, script.size(), "$DROPIN_SCRIPT");
    // The order is part of the contract: the package goes in before its folders and files, the
    // script runs once both files are there, and chrony restarts after that. No command disables
    // timesyncd, although it was reported as running. With no session listed, nothing follows
    // loginctl.
    EXPECT_EQ(got, R"(getent group orvane
id -u orvane
getent group orvane
chown -R -h root:root $ROOT/opt/orvane/app
getent group orvane
groupadd --system orvane
id -u orvane
getent group audio
useradd --system --gid orvane --groups audio --no-create-home --home-dir $ROOT/var/orvane --shell /usr/sbin/nologin orvane
getent group systemd-journal
usermod -aG orvane ann
usermod -aG systemd-journal ann
systemctl daemon-reload
systemctl enable orvane-update.path
systemctl start orvane-update.path
systemctl daemon-reload
systemctl enable orvane.service
pkaction --version
udevadm control --reload-rules
udevadm trigger --action=change --subsystem-match=usb --property-match=ID_USB_INTERFACES=*:01????:*
update-desktop-database $ROOT/sys/share/applications
/usr/bin/systemctl is-active --quiet chrony
/usr/bin/systemctl is-active --quiet systemd-timesyncd
/usr/bin/systemctl cat chrony-wait.service
/usr/bin/apt-get update
/usr/bin/apt-get install -y chrony
/usr/bin/install -d -m 0755 /etc/chrony/conf.d /etc/chrony/sources.d
/usr/bin/install -m 0644 $ROOT/payload/orvane-chrony/chrony-orvane.conf /etc/chrony/conf.d/orvane.conf
/usr/bin/install -m 0644 $ROOT/payload/orvane-chrony/chrony-orvane.sources /etc/chrony/sources.d/orvane.sources
/usr/bin/sh -c $DROPIN_SCRIPT sh /etc/chrony/chrony.conf /etc/chrony/conf.d /etc/chrony/sources.d makestep 1 -1
/usr/bin/systemctl restart chrony
/usr/bin/systemctl enable chrony-wait.service
/usr/bin/systemctl enable --now chrony
systemctl restart orvane.service
loginctl list-sessions --no-legend
)");
    // The time-sync commands run with the fixed safe environment; the package install is non-interactive.
    for (const auto& c : s.exec.calls()) {
        if (c.argv.front() != "/usr/bin/apt-get") continue;
        ASSERT_TRUE(c.env);
        EXPECT_EQ(c.env->at("DEBIAN_FRONTEND"), "noninteractive");
        EXPECT_EQ(c.env->at("LC_ALL"), "C");
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
