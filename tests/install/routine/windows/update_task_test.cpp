// The Windows updater task: the registration script and the system folder lookup.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/install/routine/windows/update_task.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::update_helper {
namespace {

const std::string APP_EXE = R"(C:\Program Files\Orvane\app\orvane-core.exe)";
const std::string APP_DIR = R"(C:\Program Files\Orvane\app)";

// The whole script, compared character by character. The raw string needs the delimiter PS because
// the script itself contains )" and would end a plain one early. At its end the script adds an
// access entry only if the task lacks it, so registering again does not pile up copies. The
// entries grant reading and starting the task, not changing it.
const char* const GOLDEN_NO_USER =
    R"PS($ErrorActionPreference = 'Stop'
$a = New-ScheduledTaskAction -Execute 'C:\Program Files\Orvane\app\orvane-core.exe' -Argument 'update-apply' -WorkingDirectory 'C:\Program Files\Orvane\app'
$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Seconds 1800) -MultipleInstances IgnoreNew
$p = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
Register-ScheduledTask -TaskPath '\Orvane\' -TaskName 'Update' -Action $a -Settings $s -Principal $p -Force | Out-Null
$svc = New-Object -ComObject Schedule.Service; $svc.Connect()
$t = $svc.GetFolder('\Orvane').GetTask('Update')
$sid = (Get-LocalGroup -Name 'Orvane Operators').SID.Value
$aces = @('(A;;FRFX;;;LS)', "(A;;FRFX;;;$sid)")
$sd = $t.GetSecurityDescriptor(4)
foreach ($ace in $aces) { if (-not $sd.Contains($ace)) { $sd += $ace } }
$t.SetSecurityDescriptor($sd, 0)
)PS";

// The account is turned into its SID when the script runs, inside $( ) in a double-quoted string.
// The line adds to $aces, so it has to stand after the list is made and before the loop that
// applies it.
const char* const USER_LINE =
    R"PS($aces += "(A;;FRFX;;;$((New-Object System.Security.Principal.NTAccount('ann')).Translate([System.Security.Principal.SecurityIdentifier]).Value))"
)PS";

TEST(UpdateTask, ScriptWithoutUserIsTwelveLines) {
    const std::string script = task_script(APP_EXE, APP_DIR, "Orvane Operators");
    EXPECT_EQ(script, GOLDEN_NO_USER);
    EXPECT_EQ(text_forms::splitlines(script).size(), 12u);
    // Without a user there must be no further grant at all, not one with an empty name.
    EXPECT_EQ(script.find("$aces += "), std::string::npos);
}

TEST(UpdateTask, ScriptWithUserAddsItsLineAfterTheAccessList) {
    const std::string script = task_script(APP_EXE, APP_DIR, "Orvane Operators", "ann");
    // Builds the expected text from the script without a user and puts the one line in after the
    // group's entry, so the two forms cannot differ anywhere else.
    std::string expected = GOLDEN_NO_USER;
    const std::string after = "\"(A;;FRFX;;;$sid)\")\n";
    expected.insert(expected.find(after) + after.size(), USER_LINE);
    EXPECT_EQ(script, expected);
    const auto lines = text_forms::splitlines(script);
    ASSERT_EQ(lines.size(), 13u);
    // The indexes start at 0: the list is the ninth line and the user's grant the tenth.
    EXPECT_EQ(lines[8].rfind("$aces = @(", 0), 0u);
    EXPECT_EQ(lines[9].rfind("$aces += ", 0), 0u);
}

// The first name is the path that the script gives in two parts, '\Orvane\' and 'Update'. The
// limit is in seconds and is the 1800 that the expected script passes to New-TimeSpan.
TEST(UpdateTask, NamesAndLimit) {
    EXPECT_EQ(TASK_NAME, "\\Orvane\\Update");
    EXPECT_EQ(RUN_TASK_NAME, "\\Orvane\\UpdateRun");
    EXPECT_EQ(TIMEOUT_S, 1800);
}

// Reads the PowerShell single-quoted literal that starts at `pos` the way PowerShell does: any of the five
// single-quote characters opens and closes it, and two in a row stand for one. Gives the value and moves
// `pos` past the closing quote.
bool is_ps_quote(std::u32string_view s, std::size_t i) {
    // Besides the plain apostrophe these are the typographic quotes U+2018 to U+201B. The caller
    // must make sure that i lies inside the text.
    const char32_t c = s[i];
    return c == 0x27 || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B;
}

std::u32string read_literal(std::u32string_view s, std::size_t& pos) {
    EXPECT_TRUE(is_ps_quote(s, pos));
    std::u32string value;
    ++pos;
    while (pos < s.size()) {
        if (is_ps_quote(s, pos)) {
            // Two quotes in a row are one character of the value, and the first of them is kept:
            // 'a''b' reads as a'b. The length is checked first, since a closing quote may be the
            // last character.
            if (pos + 1 < s.size() && is_ps_quote(s, pos + 1)) {
                value += s[pos];
                pos += 2;
                continue;
            }
            ++pos;
            return value;
        }
        value += s[pos++];
    }
    // The text ended before a closing quote came. The test fails here, but the part read so far is
    // returned so that the comparison after it can show where things went wrong.
    ADD_FAILURE() << "unterminated literal";
    return value;
}

// The script is read back as PowerShell would read it, and the values must come out as they went
// in. If one of the five quotes were not doubled, it would close its literal and the rest of the
// path or name would run as commands.
TEST(UpdateTask, EveryQuoteCharacterStaysInsideItsLiteral) {
    const std::vector<std::string> quotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
    for (const auto& q : quotes) {
        SCOPED_TRACE(q);
        const std::string exe = "C:\\a" + q + "; Remove-Item C:\\ -Recurse; " + q + "\\core.exe";
        // Two quotes side by side are the hard case: left as they are, they would read as a single
        // one, so the script must hold four.
        const std::string dir = "C:\\a" + q + q + "b";
        const std::string user = "ann" + q + ")).Value; Stop-Computer; (" + q;
        const std::string script = task_script(exe, dir, "Orvane Operators", user);
        const auto lines = text_forms::splitlines(script);
        ASSERT_EQ(lines.size(), 13u);

        // Works on UTF-32 so that one element is one character; in UTF-8 the typographic quotes
        // take three bytes.
        const std::u32string action = text_forms::to_u32(lines[1]);
        const std::u32string head = U"$a = New-ScheduledTaskAction -Execute ";
        ASSERT_EQ(action.rfind(head, 0), 0u);
        std::size_t pos = head.size();
        EXPECT_EQ(read_literal(action, pos), text_forms::to_u32(exe));
        const std::u32string mid = U" -Argument 'update-apply' -WorkingDirectory ";
        ASSERT_EQ(action.compare(pos, mid.size(), mid), 0);
        pos += mid.size();
        EXPECT_EQ(read_literal(action, pos), text_forms::to_u32(dir));
        // The folder's literal must be the last thing on the line, with nothing spilling out
        // behind it.
        EXPECT_EQ(pos, action.size());

        const std::u32string grant = text_forms::to_u32(lines[9]);
        const std::u32string open = U"NTAccount(";
        pos = grant.find(open);
        ASSERT_NE(pos, std::u32string::npos);
        pos += open.size();
        EXPECT_EQ(read_literal(grant, pos), text_forms::to_u32(user));
        EXPECT_EQ(grant.substr(pos), U")).Translate([System.Security.Principal.SecurityIdentifier]).Value))\"");
    }
}

// Answers the system folder lookup with a fixed text, or throws if told to, and counts how often
// it was asked. Other calls keep the behaviour of the base class.
class FixedFolder : public platform::UnavailableWinApi {
public:
    explicit FixedFolder(std::string folder, bool fail = false) : folder_(std::move(folder)), fail_(fail) {}
    std::string system_folder() override {
        // Counted before the throw, so a failed lookup is a lookup too.
        ++calls;
        if (fail_) throw platform::Unavailable("GetSystemDirectoryW");
        return folder_;
    }
    int calls = 0;

private:
    std::string folder_;
    bool fail_;
};

// The count stays at 1 after the calls for linux and darwin: they get the usual folder without
// asking the API.
TEST(UpdateTask, SystemDirAsksWindowsOnly) {
    auto api = std::make_shared<FixedFolder>("D:\\WIN\\system32");
    EXPECT_EQ(system_dir(api, "win32"), "D:\\WIN\\system32");
    EXPECT_EQ(api->calls, 1);
    EXPECT_EQ(system_dir(api, "linux"), "C:\\Windows\\System32");
    EXPECT_EQ(system_dir(api, "darwin"), "C:\\Windows\\System32");
    EXPECT_EQ(api->calls, 1);
}

TEST(UpdateTask, SystemDirFallsBackWhenTheLookupGivesNothing) {
    EXPECT_EQ(system_dir(std::make_shared<FixedFolder>(""), "win32"), "C:\\Windows\\System32");
    // An answer may also be unusable without being empty: one of 520 characters is dropped in
    // favour of the usual folder. A lookup that throws, in the two cases below, must not let the
    // exception out.
    EXPECT_EQ(system_dir(std::make_shared<FixedFolder>(std::string(520, 'x')), "win32"), "C:\\Windows\\System32");
    EXPECT_EQ(system_dir(std::make_shared<FixedFolder>("", true), "win32"), "C:\\Windows\\System32");
    EXPECT_EQ(system_dir(std::make_shared<platform::UnavailableWinApi>(), "win32"), "C:\\Windows\\System32");
}

}  // namespace
}  // namespace orvane::install::routine::update_helper
