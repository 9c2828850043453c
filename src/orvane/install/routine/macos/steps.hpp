#pragma once
// What the macOS steps (steps.cpp, the MacBackend step operations) are made of, and what the
// development install shares with them: the launchd job names and the commands on them, the
// directory-service commands of the hidden account and the operators group, the network-time
// commands, the owner change to root, and the launcher app's two files. The builders are pure; only
// write_launcher_files touches the file system.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/macos/options.hpp"

namespace orvane::install::routine::macos_os {

using Argv = std::vector<std::string>;

// launchd jobs: "system/" + label for the daemon, "gui/" + user id + "/" + label for a user's agent.
std::string job_target(std::string_view domain, std::string_view label);
std::string daemon_target();
std::string tray_target(unsigned long uid);
Argv bootout_argv(const std::string& target);
Argv bootstrap_argv(const std::string& domain, const std::filesystem::path& plist);
// Ends the trays started with `command` (see tray_pattern), whoever runs them.
Argv stop_trays_argv(const std::vector<std::string>& command);
// root:wheel, never following a link; `recursive` for a whole tree.
Argv root_owner_argv(const std::filesystem::path& path, bool recursive = false);

// The highest id from high - 1 down to low that no line of a dscl listing ends with; else `fallback`.
int free_id(const std::string& listing, int fallback = 299, int low = 200, int high = 400);

// The nine dscl commands that create the operators group and the hidden account with the record's ids.
std::vector<Argv> account_cmds(const Options& o);

// The two dscl commands that delete the hidden account, then the operators group.
std::vector<Argv> delete_account_cmds();

// The names after "GroupMembership:" in dscl output, without the service account.
std::vector<std::string> group_members(const std::string& dscl_output);

// Set the network time server, then turn network time on.
std::vector<Argv> time_cmds(const std::string& server);

// Writes the launcher app's Info.plist and its script (mode 0755) into the bundle's existing
// Contents and Contents/MacOS folders, each replacing whatever stood there without following it.
void write_launcher_files(const std::filesystem::path& app, const Options& o);

}  // namespace orvane::install::routine::macos_os
