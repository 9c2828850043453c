#pragma once
// The data folder's access list and the SIDs of accounts: Administrators and SYSTEM with full control, the
// service account with modify rights, the operators group and the install's user with read and execute;
// inherited entries removed and entries of accounts that no longer exist purged first.
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install::routine::windows_os {

using routine::Runner;

// Whether a text may stand as an account name in a command: "[DOMAIN\]name", neither part empty, none of
// the characters "/\[]:;|=,+*?<> (a backslash only between domain and name) nor control characters, not
// starting with "-" or "/", at most 256 bytes.
bool valid_account_name(std::string_view name);

// A PowerShell expression that prints the account's SID.
std::string user_sid_script(std::string_view user);

// The SID text of Options::user (asked through PowerShell), or "" for no user, a name that is not a valid
// account name, or an answer that is no SID.
std::string user_sid(const Options& o, Runner& r);

// icacls over the data folder: the fixed grants, then the user's grant when `user_sid` is not empty.
std::vector<std::string> data_acl_cmd(const Options& o, std::string_view user_sid = {});

// A one-line PowerShell script that purges the entries of unresolvable local or domain accounts from the
// folder and the files directly in it.
std::string orphan_sids_script(std::string_view path);

// The purge, then icacls with the user's grant; fails with InstallError.
void step_data_acl(const Options& o, Runner& r);

}  // namespace orvane::install::routine::windows_os
