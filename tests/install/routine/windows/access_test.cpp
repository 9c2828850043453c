/*
 * Checks how the Windows install step looks up an account's SID and sets the rights on the data
 * folder, comparing exact command lines and PowerShell text against a fake executor, so nothing
 * real is run. A user name goes through a name check, then into a script whose printed answer
 * counts only if it is a SID, and that SID becomes one more icacls grant. The step purges leftover
 * account entries first, then asks for the SID, then runs icacls. An empty SID means no user
 * grant.
 */
#include "orvane/install/routine/windows/access.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"

using namespace orvane::install::routine::windows_os;
using orvane::testing::FakeExec;

namespace {

Options sample() {
    Options o;
    o.program_dir = "C:\\Program Files\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    return o;
}

// The third word separates the SID query from the purge, which has -ExecutionPolicy there, so a
// fake answer registered under this prefix never reaches the purge.
const std::vector<std::string> SID_QUERY_PREFIX = {"powershell", "-NoProfile", "-Command"};

}  // namespace

TEST(AccountSid, AnswersThatAreSidsAndThoseThatAreNot) {
    struct Case {
        const char* label;
        std::string answer, want;
    };
    // An answer is trimmed and then must be a SID from start to end. S-1-5-18 passes with two
    // numbers after S-1, S-1-5 has one and gives an empty result, and so does a trailing x.
    const Case cases[] = {
        {"padded domain account", "  S-1-5-21-1-2-3-1001 \r\n", "S-1-5-21-1-2-3-1001"},
        {"well-known", "S-1-5-18\n", "S-1-5-18"},
        {"one number only", "S-1-5\n", ""},
        {"trailing text", "S-1-5-21-1-2x\n", ""},
        {"error message", "Exception calling \"Translate\"", ""},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeExec fake;
        fake.on_prefix(SID_QUERY_PREFIX).returns(0, c.answer);
        Runner r(false, {}, fake.execute());
        Options o = sample();
        o.user = "ann";
        EXPECT_EQ(user_sid(o, r), c.want) << c.label;
        // The script must follow the line that switches the console to UTF-8, matching the
        // encoding the runner is told to read; otherwise names outside ASCII could be garbled.
        EXPECT_EQ(fake.calls().at(0).argv.back(),
                  std::string(orvane::install::routine::UTF8_CONSOLE) + user_sid_script("ann"))
            << c.label;
        EXPECT_EQ(fake.calls().at(0).encoding, orvane::platform::OutputEncoding::utf8) << c.label;
    }
}

TEST(AccountSid, NoUserOrAnUnsafeNameRunsNothing) {
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    Options o = sample();
    EXPECT_EQ(user_sid(o, r), "");
    // A leading dash or slash could be read as a switch, and a domain name needs text on both
    // sides of a single backslash. Rejected names give an empty SID before a process is started.
    for (const char* bad : {"", "-ann", "/ann", "a;b", "DOM\\", "\\ann", "a*b", "x\ny", "a\\b\\c"}) {
        SCOPED_TRACE(bad);
        o.user = bad;
        EXPECT_EQ(user_sid(o, r), "") << bad;
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(valid_account_name("CONTOSO\\ann.lee"));
    EXPECT_TRUE(valid_account_name("Ann O'Neil"));
}

TEST(AccountSid, ScriptKeepsTheNameInsideItsLiteral) {
    // Inside a single-quoted PowerShell literal a quote is written twice, so O'Neil becomes
    // O''Neil and the literal does not end early.
    EXPECT_EQ(user_sid_script("Ann O'Neil"),
              "(New-Object System.Security.Principal.NTAccount('Ann O''Neil'))"
              ".Translate([System.Security.Principal.SecurityIdentifier]).Value");
}

TEST(DataAcl, GrantsWithAndWithoutAUser) {
    // The star tells icacls that a SID follows, which avoids built-in names that differ between
    // Windows languages. /inheritance:r drops inherited entries, and (OI)(CI) passes each grant on
    // to files and subfolders.
    const std::vector<std::string> fixed = {"icacls",
                                            "C:\\ProgramData\\Orvane",
                                            "/inheritance:r",
                                            "/grant:r",
                                            "*S-1-5-32-544:(OI)(CI)F",
                                            "*S-1-5-18:(OI)(CI)F",
                                            "*S-1-5-19:(OI)(CI)M",
                                            "Orvane Operators:(OI)(CI)RX"};
    EXPECT_EQ(data_acl_cmd(sample()), fixed);
    auto with = fixed;
    with.push_back("*S-1-5-21-1-2-3-1001:(OI)(CI)RX");
    EXPECT_EQ(data_acl_cmd(sample(), "S-1-5-21-1-2-3-1001"), with);
}

TEST(DataAcl, PurgeScriptGolden) {
    // The purge covers the folder and the files directly in it. Identities that Windows can
    // resolve show up as account names, so the test for a SecurityIdentifier starting with
    // S-1-5-21- picks those left without an account. Set-Acl is called only where $n shows that
    // something was removed.
    EXPECT_EQ(orphan_sids_script("C:\\Data\\Ann's"),
              "$d = 'C:\\Data\\Ann''s'; $items = @($d) + @(Get-ChildItem -LiteralPath $d -Force -File -ErrorAction "
              "SilentlyContinue | ForEach-Object { $_.FullName }); foreach ($p in $items) { $acl = Get-Acl "
              "-LiteralPath $p; $n = 0; foreach ($rule in @($acl.Access)) { $id = $rule.IdentityReference; if ($id "
              "-is [System.Security.Principal.SecurityIdentifier] -and $id.Value -like 'S-1-5-21-*') { "
              "$acl.PurgeAccessRules($id); $n++ } }; if ($n -ne 0) { Set-Acl -LiteralPath $p -AclObject $acl } }");
}

TEST(DataAcl, StepOrderAndFailures) {
    FakeExec fake;
    fake.on_prefix(SID_QUERY_PREFIX).returns(0, "S-1-5-21-9-9-9-1001\n");
    Runner r(false, {}, fake.execute());
    Options o = sample();
    o.user = "ann";
    step_data_acl(o, r);
    auto calls = fake.calls();
    // The call between the two checked ones is the SID query.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv[0], "powershell");
    EXPECT_EQ(calls[0].argv[2], "-ExecutionPolicy");
    EXPECT_EQ(calls[0].argv[5], orphan_sids_script("C:\\ProgramData\\Orvane"));
    EXPECT_EQ(calls[2].argv, data_acl_cmd(o, "S-1-5-21-9-9-9-1001"));

    FakeExec failing;
    failing.on_prefix({"powershell", "-NoProfile", "-ExecutionPolicy"}).returns(1, "", "denied");
    Runner rf(false, {}, failing.execute());
    EXPECT_THROW(step_data_acl(o, rf), orvane::InstallError);
    EXPECT_EQ(failing.calls().size(), 1u);  // icacls does not run after a failed purge

    // A dry run asks nothing back, so the data folder gets no user grant.
    std::vector<std::string> echoed;
    // The dry runner gets the executor whose purge fails, so a purge that really ran would throw
    // here. Two lines are echoed, the purge and icacls; the SID query is not among them.
    Runner dry(
        true, [&](const std::string& s) { echoed.push_back(s); }, failing.execute());
    step_data_acl(o, dry);
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(echoed[1],
              "  > icacls C:\\ProgramData\\Orvane /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F "
              "*S-1-5-18:(OI)(CI)F *S-1-5-19:(OI)(CI)M \"Orvane Operators:(OI)(CI)RX\"");
}
