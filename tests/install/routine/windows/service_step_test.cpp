// Registering the Windows service: the wrapper's source order and digest check, the XML, the registration
// and the account, recovery and access-right settings.
#include <gtest/gtest.h>

#include "install/routine/windows/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/windows/download.hpp"
#include "orvane/platform/download.hpp"
#include "support/fake_http.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

// Runs the service step against a simulated Windows machine and checks what it leaves behind: the
// wrapper and its XML in a sandbox, and the command lines that were recorded. _service covers the
// whole step, from removing an earlier service through choosing the wrapper to registering it,
// while _configure_service is driven alone where just the access rights matter. Files, service
// facts and command answers are set up before the call, since the step reads them as it runs.
// Wrapper contents are short texts, so the text a case uses decides whether it passes the digest
// check.
const std::string WRAPPER = "MZ wrapper of the pinned release";
const std::string OTHER = "MZ some other program";
// Computed from WRAPPER, so it must stay below it: constants in one source file are initialised
// from top to bottom.
const std::string DIGEST = platform::sha256_hex(WRAPPER);

struct ServiceScene : StepScene {
    using StepScene::StepScene;
    // Creates the folder on demand and accepts one that exists, so a test may place a file here
    // before service() asks for the same folder.
    fs::path payload() {
        fs::path p = outside / "payload";
        fs::create_directories(p);
        return p;
    }
    // The default digest matches WRAPPER, not the published release, so WRAPPER passes the check
    // and OTHER fails it.
    void service(const std::string& digest = DIGEST) { _service(b(), options(install_answers()), payload(), digest); }
};

TEST(ServiceRegistration, FreshMachineRegistersWithoutStopOrDelete) {
    ServiceScene s;
    s.box.write(WINSW, WRAPPER);
    // A second copy in the app folder; the step has to remove it and leave the one in the service
    // folder alone.
    s.box.write(PROGRAM + "\\app\\WinSW-x64.exe", WRAPPER);
    s.service();
    EXPECT_FALSE(s.exec.ran({"sc", "stop", "Orvane"}));
    EXPECT_FALSE(s.exec.ran({"sc", "delete", "Orvane"}));
    EXPECT_EQ(s.ran({WINSW}), (std::vector<std::string>{WINSW + " install"}));
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app\\WinSW-x64.exe"));
    EXPECT_EQ(s.box.read(WINSW), WRAPPER);
    // Filtering by "sc" leaves the wrapper's own install command out of this list. The order
    // counts: account, recovery and failure flag come before the descriptor is read and written.
    // The group's entry and then alice's go in ahead of "S:", and the line breaks the simulated
    // sdshow prints around the descriptor are gone.
    EXPECT_EQ(
        s.ran({"sc"}),
        (std::vector<std::string>{
            "sc query Orvane", "sc query Orvane", "sc config Orvane obj= NT AUTHORITY\\LocalService password= ",
            "sc failure Orvane reset= 3600 actions= restart/5000/restart/10000/restart/60000",
            "sc failureflag Orvane 1", "sc sdshow Orvane",
            "sc sdset Orvane D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;"
            "CCLCSWRPWPDTLORC;;;" +
                GROUP_SID + ")(A;;CCLCSWRPWPDTLORC;;;" + ALICE_SID + ")S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)"}));
    // The password is one empty argument.
    const auto calls = s.exec.calls();
    // In the joined line above, an empty last argument shows merely as a trailing blank, so the
    // separate words are checked here. The size test keeps the index valid for shorter commands.
    for (const auto& c : calls) {
        if (c.argv.size() > 2 && c.argv[1] == "config") {
            EXPECT_EQ(c.argv.back(), "");
        }
    }
}

TEST(ServiceRegistration, EarlierServiceIsStoppedAndDeletedFirst) {
    ServiceScene s;
    // Sets the facts "service" and "running". The simulated stop clears the second and delete
    // clears both, so later queries answer for the new state.
    s.installed_service(true);
    s.box.write(WINSW, WRAPPER);
    s.service();
    // Taking both programs in one list keeps the order they ran in, so the positions of the delete
    // and the registration can be compared.
    const auto sc = s.ran({"sc", WINSW});
    // Guards the index below; a shorter list ends the test here.
    ASSERT_GE(sc.size(), 5u);
    EXPECT_EQ(sc[1], "sc stop Orvane");
    const auto del = std::find(sc.begin(), sc.end(), "sc delete Orvane");
    const auto reg = std::find(sc.begin(), sc.end(), WINSW + " install");
    ASSERT_NE(del, sc.end());
    EXPECT_LT(del, reg);
}

TEST(ServiceRegistration, FailingDeleteStopsBeforeTheWrapperIsTouched) {
    ServiceScene s;
    s.installed_service(false);
    // This later rule takes precedence over the scene's successful delete. Exit code 5 has to end
    // the step as an InstallError.
    s.exec.on({"sc", "delete", "Orvane"}).returns(5, "[SC] DeleteService FAILED 5:\n\nAccess is denied.\n");
    // The two copies differ on purpose: had the step gone on to replace the wrapper, the bytes
    // read back would no longer be OTHER.
    s.box.write(WINSW, OTHER);
    s.box.write(PROGRAM + "\\app\\WinSW-x64.exe", WRAPPER);
    EXPECT_THROW(s.service(), InstallError);
    EXPECT_EQ(s.box.read(WINSW), OTHER);
    EXPECT_TRUE(s.box.exists(PROGRAM + "\\app\\WinSW-x64.exe"));
    EXPECT_FALSE(s.box.exists(WINSW_XML));
    EXPECT_FALSE(s.exec.ran({WINSW, "install"}));
}

// Which wrapper ends up in the service folder, by what the machine and the payload hold.
struct SourceCase {
    const char* name;
    bool given;  // the backend was handed a wrapper (bytes "given")
    // Bytes already at the wrapper's place in the service folder; none means no file there.
    std::optional<std::string> existing;
    // Bytes of WinSW-x64.exe in the payload folder; none means the payload has no copy.
    std::optional<std::string> bundled;
    std::string expect;  // the wrapper's bytes afterwards; "refused" when the step fails
};

class WrapperSource : public ::testing::TestWithParam<SourceCase> {};

// The order under test is the wrapper handed to the backend, then the one in place, then a payload
// copy whose digest matches. A refused case must also stop before the wrapper's install command.
TEST_P(WrapperSource, FirstSourceThatAppliesDecides) {
    const auto& c = GetParam();
    ServiceScene s;
    if (c.given) {
        const fs::path given = s.outside / "given.exe";
        orvane::testing::write_file(given, "given");
        WindowsBackendOptions opts;
        opts.winsw = given;
        // Replaces the backend but keeps the machine, so it has to come before the step runs; the
        // sandbox and the command answers carry over.
        s.rebuild(opts);
    }
    if (c.existing) s.box.write(WINSW, *c.existing);
    if (c.bundled) orvane::testing::write_file(s.payload() / "WinSW-x64.exe", *c.bundled);
    // No download source is reachable here: one is refused for lack of a digest.
    const std::string digest = c.expect == "refused" ? std::string() : DIGEST;
    if (c.expect == "refused") {
        EXPECT_THROW(s.service(digest), InstallError);
        if (c.existing) {
            EXPECT_EQ(s.box.read(WINSW), *c.existing);
        }
        EXPECT_FALSE(s.exec.ran({WINSW, "install"}));
        return;
    }
    s.service(digest);
    EXPECT_EQ(s.box.read(WINSW), c.expect);
}

// In the first row "given" wins although its digest is not DIGEST and the payload holds a matching
// copy. In the third row OTHER stays in place for the same reason: a wrapper already there is not
// measured against the digest. The digest decides just for the payload copy, as the last two rows
// show with WRAPPER and OTHER.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperSource,
    ::testing::Values(SourceCase{"GivenReplacesExistingUnchecked", true, OTHER, WRAPPER, "given"},
                      SourceCase{"ExistingOfThePinnedReleaseStays", false, WRAPPER, std::nullopt, WRAPPER},
                      SourceCase{"ExistingOfAnyDigestIsKeptAsItIs", false, OTHER, WRAPPER, OTHER},
                      SourceCase{"PayloadCopyWhenNoneExists", false, std::nullopt, WRAPPER, WRAPPER},
                      SourceCase{"NothingToCheckAgainstIsRefused", false, std::nullopt, OTHER, "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DownloadScene : ServiceScene {
    std::shared_ptr<orvane::testing::FakeHttp> http = std::make_shared<orvane::testing::FakeHttp>();
    // The base scene has already built a backend by now, so it is rebuilt with the HTTP client.
    // The pointer is shared, which lets a test add responses afterwards through http.
    DownloadScene() {
        WindowsBackendOptions o;
        o.http = http;
        rebuild(o);
    }
};

// A payload copy that fails the check is passed over, not treated as an error. Comparing the whole
// request list also proves that the download happened once.
TEST(ServiceRegistration, PayloadCopyOfAnotherDigestLeadsToTheCheckedDownload) {
    DownloadScene s;
    s.http->serve(std::string(WINSW_URL), WRAPPER);
    orvane::testing::write_file(s.payload() / "WinSW-x64.exe", OTHER);
    s.service();
    EXPECT_EQ(s.http->requests(), std::vector<std::string>{std::string(WINSW_URL)});
    EXPECT_EQ(s.box.read(WINSW), WRAPPER);
    EXPECT_TRUE(s.exec.ran({WINSW, "install"}));
}

// The digest is checked before anything reaches the service folder: a mismatch leaves neither a
// wrapper nor a registration.
TEST(ServiceRegistration, DownloadOfAnotherDigestWritesNothing) {
    DownloadScene s;
    s.http->serve(std::string(WINSW_URL), "MZ tampered");
    EXPECT_THROW(s.service(), InstallError);
    EXPECT_FALSE(s.box.exists(WINSW));
    EXPECT_FALSE(s.exec.ran({WINSW, "install"}));
}

TEST(ServiceRegistration, WrapperInPlaceIsReusedWithoutAnyDownload) {
    DownloadScene s;  // nothing to download from: a transfer would fail
    s.box.write(WINSW, OTHER);
    // The payload copy would pass the check, yet the wrapper in place still wins over it.
    orvane::testing::write_file(s.payload() / "WinSW-x64.exe", WRAPPER);
    s.service();
    EXPECT_TRUE(s.http->requests().empty());
    EXPECT_EQ(s.box.read(WINSW), OTHER);
    EXPECT_TRUE(s.exec.ran({WINSW, "install"}));
}

// The other tests use a digest of their own short text, so the published constant is pinned here.
// Moving to another release means changing both places.
TEST(ServiceRegistration, PublishedDigestIsThePinnedRelease) {
    EXPECT_EQ(WINSW_SHA256, "05b82d46ad331cc16bdc00de5c6332c1ef818df8ceefcd49c726553209b3a0da");
}

TEST(ServiceRegistration, XmlIsRewrittenWithCrLfOnEveryRun) {
    ServiceScene s;
    s.box.write(WINSW, WRAPPER);
    s.box.write(WINSW_XML, "old");
    s.service();
    const std::string xml = s.box.read(WINSW_XML);
    // Builds the expected text by putting a carriage return before each line feed, so "a\nb"
    // becomes "a\r\nb". Comparing the whole file also shows that nothing of "old" is left.
    EXPECT_EQ(xml, [&] {
        std::string want;
        for (char ch : product_winsw_xml(s.options(install_answers()))) {
            if (ch == '\n') want += '\r';
            want += ch;
        }
        return want;
    }());
    // Catches a source text that already has CRLF endings, which the conversion would turn into
    // "\r\r\n". The comparison above would miss that, because its loop doubles them in the same
    // way.
    EXPECT_EQ(xml.find("\r\r"), std::string::npos);
    EXPECT_NE(xml.find("<arguments>supervise</arguments>"), std::string::npos);
}

struct SddlCase {
    const char* name;
    std::string group_out;             // standard output of the group's SID query
    std::string group_err;             // its standard error
    std::string sdshow;                // standard output of sc sdshow
    std::optional<std::string> sdset;  // the descriptor written; none: no sdset
    // Whether a log line starting with "warn: " is expected.
    bool warned;
};

class AccessRights : public ::testing::TestWithParam<SddlCase> {};

TEST_P(AccessRights, SdsetFollowsWhatWasRead) {
    const auto& c = GetParam();
    ServiceScene s;
    s.exec.on(read_script_command("(Get-LocalGroup -Name 'Orvane Operators').SID.Value").argv())
        .returns(0, c.group_out, c.group_err);
    // The text on standard error comes with a successful exit and must not end up in the
    // descriptor that is written back.
    s.exec.on({"sc", "sdshow", "Orvane"}).returns(0, c.sdshow, "[SC] warning text on standard error\n");
    _configure_service(s.b(), s.options(install_answers()));
    if (c.sdset) {
        // The descriptor is compared as one whole argument, so a lost or misplaced entry fails the
        // case.
        EXPECT_TRUE(s.exec.ran({"sc", "sdset", "Orvane", *c.sdset}));
    } else {
        EXPECT_FALSE(s.exec.ran_prefix({"sc", "sdset"}));
    }
    bool warned = false;
    for (const auto& l : s.lines) warned = warned || l.rfind("warn: ", 0) == 0;
    EXPECT_EQ(warned, c.warned);
}

// The entries the step is expected to add, this one ahead of the next. They differ in the SID
// alone.
const std::string G = "(A;;CCLCSWRPWPDTLORC;;;" + GROUP_SID + ")";
const std::string A = "(A;;CCLCSWRPWPDTLORC;;;" + ALICE_SID + ")";

// In the first row the line break between the two parts is dropped and both entries land just
// before "S:"; without that part they go at the end. Entries already present are not added twice,
// but the descriptor is still written. An empty answer skips the write without a warning, while
// text that is no SID or descriptor skips it with one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessRights,
    ::testing::Values(SddlCase{"EntriesGoBeforeTheAuditPart", GROUP_SID + "\n", "",
                               "D:(A;;CC;;;SY)\r\nS:(AU;FA;CC;;;WD)\n", "D:(A;;CC;;;SY)" + G + A + "S:(AU;FA;CC;;;WD)",
                               false},
                      SddlCase{"NoAuditPartAppends", GROUP_SID, "", "D:(A;;CC;;;SY)", "D:(A;;CC;;;SY)" + G + A, false},
                      SddlCase{"PresentEntriesAreNotRepeated", GROUP_SID, "",
                               "D:(A;;CC;;;SY)" + G + A + "S:(AU;;;;;WD)", "D:(A;;CC;;;SY)" + G + A + "S:(AU;;;;;WD)",
                               false},
                      SddlCase{"EmptyGroupSidSkipsQuietly", "",
                               "Get-LocalGroup : Group Orvane Operators was not found.", SDDL, std::nullopt, false},
                      SddlCase{"ErrorTextInsteadOfSidWarns", "The term 'Get-LocalGroup' is not recognized", "", SDDL,
                               std::nullopt, true},
                      SddlCase{"ErrorTextInsteadOfDescriptorWarns", GROUP_SID, "",
                               "[SC] OpenService FAILED 5:\n\nAccess is denied.", std::nullopt, true},
                      SddlCase{"EmptyDescriptorSkipsQuietly", GROUP_SID, "", "\n", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceConfiguration, UserWithoutSidGivesTheGroupEntryOnly) {
    ServiceScene s;
    s.exec.on(read_script_command(user_sid_script("alice")).argv()).returns(1, "", "Exception calling \"Translate\"");
    _configure_service(s.b(), s.options(install_answers()));
    // Proves that a descriptor was written at all; without it the loop below could pass by finding
    // nothing to check.
    EXPECT_TRUE(s.exec.ran_prefix({"sc", "sdset"}));
    for (const auto& c : s.exec.calls()) {
        // Four words are "sc", "sdset", the service name and the descriptor, which makes index 3
        // valid.
        if (c.argv.size() == 4 && c.argv[1] == "sdset") {
            EXPECT_NE(c.argv[3].find(GROUP_SID), std::string::npos);
            EXPECT_EQ(c.argv[3].find(ALICE_SID), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
