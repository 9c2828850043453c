#pragma once
// The hidden service account and the operators group in the directory service, and network time: pure
// builders of the commands and readers of their listings; nothing here runs a command.
#include <string>
#include <vector>

#include "orvane/install/routine/macos/options.hpp"

namespace orvane::install::routine::macos_os {

using Argv = std::vector<std::string>;

// The highest id from high - 1 down to low that no line of a dscl listing ends with; else `fallback`.
int free_id(const std::string& listing, int fallback = 299, int low = 200, int high = 400);

// The nine dscl commands that create the operators group and the hidden account with the record's ids.
std::vector<Argv> account_cmds(const Options& o);

// The names after "GroupMembership:" in dscl output, without the service account.
std::vector<std::string> group_members(const std::string& dscl_output);

// Set the network time server, then turn network time on.
std::vector<Argv> time_cmds(const std::string& server);

}  // namespace orvane::install::routine::macos_os
