/*
 * Builds the icacls command and the PowerShell scripts that decide who may use the data folder.
 * step_data_acl runs them in order: purge, SID lookup, grants. An account name must pass
 * valid_account_name before it enters a script, and the answer must pass is_sid before it enters
 * the icacls command.
 */
#include "orvane/install/routine/windows/access.hpp"

#include "orvane/platform/quoting.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace {

bool valid_part(std::string_view part) {
    if (part.empty()) return false;
    // Unsigned, so that the bytes of non-ASCII UTF-8 letters are not taken for control characters
    // where char is signed.
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7F) return false;
        if (std::string_view("\"/\\[]:;|=,+*?<>").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

bool valid_account_name(std::string_view name) {
    if (name.empty() || name.size() > 256 || name.front() == '-' || name.front() == '/') return false;
    // Cuts at the first backslash; a second one lands in the name part, where valid_part refuses
    // it. "PC\ann" passes, "A\B\ann" and "\ann" do not.
    const std::size_t cut = name.find('\\');
    if (cut == std::string_view::npos) return valid_part(name);
    return valid_part(name.substr(0, cut)) && valid_part(name.substr(cut + 1));
}

std::string user_sid_script(std::string_view user) {
    return "(New-Object System.Security.Principal.NTAccount(" + platform::ps_literal(user) +
           ")).Translate([System.Security.Principal.SecurityIdentifier]).Value";
}

std::string user_sid(const Options& o, Runner& r) {
    if (!o.user || o.user->empty() || !valid_account_name(*o.user)) return {};
    const std::string answer = text_forms::strip(r.script_output(user_sid_script(*o.user)));
    return is_sid(answer) ? answer : std::string();
}

std::vector<std::string> data_acl_cmd(const Options& o, std::string_view user) {
    // /grant:r replaces the earlier grants of the accounts named here and leaves those of others.
    // The "*" tells icacls that a SID follows, which works whatever the system's language calls
    // the account.
    std::vector<std::string> cmd = {"icacls",
                                    o.data_dir,
                                    "/inheritance:r",
                                    "/grant:r",
                                    "*" + std::string(SID_ADMINS) + ":(OI)(CI)F",
                                    "*" + std::string(SID_SYSTEM) + ":(OI)(CI)F",
                                    "*" + std::string(SID_LOCAL_SERVICE) + ":(OI)(CI)M",
                                    std::string(OPERATORS_GROUP) + ":(OI)(CI)RX"};
    if (!user.empty()) cmd.push_back("*" + std::string(user) + ":(OI)(CI)RX");
    return cmd;
}

std::string orphan_sids_script(std::string_view path) {
    // Get-Acl shows an account as a bare SID when it finds no name for it, which is what the type
    // test looks for. Set-Acl runs only for items where something was purged.
    return "$d = " + platform::ps_literal(path) +
           "; $items = @($d) + @(Get-ChildItem -LiteralPath $d -Force -File -ErrorAction SilentlyContinue | "
           "ForEach-Object { $_.FullName }); foreach ($p in $items) { $acl = Get-Acl -LiteralPath $p; $n = 0; "
           "foreach ($rule in @($acl.Access)) { $id = $rule.IdentityReference; "
           "if ($id -is [System.Security.Principal.SecurityIdentifier] -and $id.Value -like 'S-1-5-21-*') "
           "{ $acl.PurgeAccessRules($id); $n++ } }; if ($n -ne 0) { Set-Acl -LiteralPath $p -AclObject $acl } }";
}

void step_data_acl(const Options& o, Runner& r) {
    // The purge is needed because icacls below would leave the entries of accounts it does not
    // name. An empty SID still gives the fixed grants.
    r.powershell(orphan_sids_script(o.data_dir), {0});
    const std::string sid = user_sid(o, r);
    r.run(routine::CommandLine(data_acl_cmd(o, sid)), {0});
}

}  // namespace orvane::install::routine::windows_os
