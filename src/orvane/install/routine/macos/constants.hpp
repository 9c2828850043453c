#pragma once
// Fixed names, labels, folders and programs of a macOS install.
#include <string_view>

namespace orvane::install::routine::macos_os {

inline constexpr std::string_view SERVICE_LABEL = "com.orvane.supervisor";
inline constexpr std::string_view TRAY_LABEL = "com.orvane.tray";
inline constexpr std::string_view SERVICE_USER = "_orvane";
inline constexpr std::string_view GROUP = "orvane";
inline constexpr std::string_view DAEMON_DIR = "/Library/LaunchDaemons";
inline constexpr std::string_view AGENT_DIR = "/Library/LaunchAgents";
inline constexpr std::string_view LAUNCHER_APP = "/Applications/Orvane.app";
// The runtime version the development environment is built on.
inline constexpr std::string_view RUNTIME_VERSION = "3.13";
inline constexpr std::string_view DEFAULT_TIME_SERVER = "time.apple.com";
inline constexpr std::string_view PRODUCT_EXE = "orvane-core";
inline constexpr std::string_view INSTALLER_APP = "Orvane Installer.app";
inline constexpr std::string_view ICNS_PAYLOAD_NAME = "Orvane.icns";
inline constexpr std::string_view APPLICATIONS = "/Applications";
inline constexpr std::string_view BIN_DIR = "/usr/local/bin";
inline constexpr int BOOTSTRAP_TRIES = 4;
inline constexpr std::string_view LAUNCHER_BUNDLE_ID = "com.orvane.launcher";

// The system tools, always by absolute path: the installer runs them as root, so a search path that an
// ordinary account can write to must never choose them.
inline constexpr std::string_view LAUNCHCTL = "/bin/launchctl";
inline constexpr std::string_view SUDO_BIN = "/usr/bin/sudo";
inline constexpr std::string_view OPEN_BIN = "/usr/bin/open";
inline constexpr std::string_view DSCL = "/usr/bin/dscl";
inline constexpr std::string_view DSEDITGROUP = "/usr/sbin/dseditgroup";
inline constexpr std::string_view CHOWN = "/usr/sbin/chown";
inline constexpr std::string_view CHMOD = "/bin/chmod";
inline constexpr std::string_view PKILL = "/usr/bin/pkill";
inline constexpr std::string_view PLUTIL = "/usr/bin/plutil";
inline constexpr std::string_view DITTO = "/usr/bin/ditto";
inline constexpr std::string_view SYSTEMSETUP = "/usr/sbin/systemsetup";

// The development environment: the tool that provisions it, its folder in the program folder, the
// runtime folder it installs runtimes into, and the runtime's module-run switch.
inline constexpr std::string_view ENV_TOOL = "uv";
inline constexpr std::string_view ENV_DIR_NAME = "venv";
inline constexpr std::string_view RUNTIME_DIR_NAME = "runtime";
inline constexpr std::string_view RUNTIME_EXE_NAME = "python3";
inline constexpr std::string_view MODULE_SWITCH = "-m";
inline constexpr std::string_view PACKAGE = "orvane";

}  // namespace orvane::install::routine::macos_os
