// The packaged Windows options and their text builders.
#include "orvane/install/routine/windows/texts.hpp"

#include <gtest/gtest.h>

#include "orvane/install/windows_steps/texts.hpp"
#include "support/win_sandbox.hpp"

namespace orvane::install::routine::windows_os {
namespace {

using orvane::testing::WinSandbox;
using Words = std::vector<std::string>;

// The local function maps a Windows path to its place in the sandbox, so checks for a file look
// there while the texts keep the Windows names. It holds a reference to the box, which must
// therefore outlive the returned options.
ProductOptions in(const WinSandbox& box, std::string program = "C:\\Program Files\\Orvane") {
    ProductOptions o;
    o.program_dir = std::move(program);
    o.data_dir = "C:\\ProgramData\\Orvane";
    o.local = [&box](const std::string& p) { return box.local(p); };
    return o;
}

TEST(ProductOptions, Paths) {
    WinSandbox box;
    ProductOptions o = in(box);
    o.dev_source = "D:\\checkout";  // plays no part in a packaged install
    EXPECT_EQ(o.app_dir(), "C:\\Program Files\\Orvane\\app");
    EXPECT_EQ(o.runtime_exe(), "C:\\Program Files\\Orvane\\app\\orvane-core.exe");
    // One program serves both uses here, whereas a development install has python.exe and a
    // separate pythonw.exe for running without a window.
    EXPECT_EQ(o.runtime_exe_windowless(), "C:\\Program Files\\Orvane\\app\\orvane-core.exe");
    EXPECT_EQ(o.uninstall_dir(), "C:\\Program Files\\Orvane\\uninstall");
    EXPECT_EQ(o.uninstaller(), "C:\\Program Files\\Orvane\\uninstall\\orvane-installer.exe");
    // Inherited unchanged.
    EXPECT_EQ(o.service_dir(), "C:\\Program Files\\Orvane\\service");
    EXPECT_EQ(o.winsw_exe(), "C:\\Program Files\\Orvane\\service\\OrvaneService.exe");
    EXPECT_EQ(o.config(), "C:\\ProgramData\\Orvane\\config.toml");
    // Through the base record too.
    const Options& base = o;
    // The call goes through the base type and still gives the packaged folder, so code written for
    // Options, which knows nothing of the product, builds the right paths.
    EXPECT_EQ(base.app_dir(), "C:\\Program Files\\Orvane\\app");
}

TEST(ProductOptions, TrayProgramOnceItIsAFile) {
    WinSandbox box;
    const ProductOptions o = in(box);
    const std::string core = "C:\\Program Files\\Orvane\\app\\orvane-core.exe";
    // While no orvane.exe is there, the core program stands in for it. The options do not change
    // in this test, only the disk does, so the file is looked for at each call.
    EXPECT_EQ(o.tray_exe(), core);
    box.mkdirs("C:\\Program Files\\Orvane\\app\\orvane.exe");  // a folder of that name is no program
    EXPECT_EQ(o.tray_exe(), core);
    std::filesystem::remove(box.local("C:\\Program Files\\Orvane\\app\\orvane.exe"));
    box.write("C:\\Program Files\\Orvane\\app\\orvane.exe", "MZ");
    EXPECT_EQ(o.tray_exe(), "C:\\Program Files\\Orvane\\app\\orvane.exe");
}

TEST(ProductConfigText, DropsOnlyTheWebBundleLine) {
    WinSandbox box;
    const ProductOptions o = in(box);
    const std::string full = config_text(o);
    const std::string line = "web_bundle_dir = 'C:\\ProgramData\\Orvane\\web_dist'\n";
    // Checked first, because erase() throws when find() gives npos, which would hide the real
    // cause of the failure.
    ASSERT_NE(full.find(line), std::string::npos);
    std::string expected = full;
    expected.erase(expected.find(line), line.size());
    EXPECT_EQ(product_config_text(o), expected);
    EXPECT_NE(expected.find("[paths]\n# "), std::string::npos);
    EXPECT_NE(expected.find("plugins_dir = 'C:\\ProgramData\\Orvane\\plugins'\n"), std::string::npos);
}

TEST(StripWebBundleDir, Cases) {
    const std::string d = "C:\\ProgramData\\Orvane";
    const std::string target = "web_bundle_dir = 'C:\\ProgramData\\Orvane\\web_dist'";
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A line is dropped when its text matches exactly once blanks at both ends are set aside, and
    // its line ending goes with it: "a = 1\r", the line and "\rb = 2" become "a = 1\rb = 2". The
    // same setting in double quotes or without spaces around the equals sign does not match and
    // stays.
    const Case cases[] = {
        {"CR LF kept", "a = 1\r\n" + target + "\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n"},
        {"CR alone is a line end", "a = 1\r" + target + "\rb = 2", "a = 1\rb = 2"},
        {"indented and repeated", "  " + target + "\t\n" + target + "\n[x]\n" + target, "[x]\n"},
        {"another folder kept", "web_bundle_dir = 'D:\\web_dist'\n", "web_bundle_dir = 'D:\\web_dist'\n"},
        {"double quotes kept", "web_bundle_dir = \"C:\\\\ProgramData\\\\Orvane\\\\web_dist\"\n",
         "web_bundle_dir = \"C:\\\\ProgramData\\\\Orvane\\\\web_dist\"\n"},
        {"other spacing kept", "web_bundle_dir='C:\\ProgramData\\Orvane\\web_dist'\n",
         "web_bundle_dir='C:\\ProgramData\\Orvane\\web_dist'\n"},
        {"no such line", "a = 1\n", "a = 1\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_web_bundle_dir(c.in, d), c.out) << c.name;
}

TEST(ProductWinswXml, SuperviseAloneAndTheInstallerAsWriter) {
    WinSandbox box;
    const ProductOptions o = in(box);
    const std::string dev = windows_steps::winsw_xml(o);
    const std::string xml = product_winsw_xml(o);
    EXPECT_NE(xml.find("<arguments>supervise</arguments>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("-m orvane"), std::string::npos) << xml;
    EXPECT_NE(xml.find("the Orvane installer"), std::string::npos) << xml;
    EXPECT_EQ(xml.find('`'), std::string::npos) << xml;
    EXPECT_NE(xml.find("<executable>C:\\Program Files\\Orvane\\app\\orvane-core.exe</executable>"), std::string::npos)
        << xml;
    // Every other line as the development text has it.
    auto lines = [](const std::string& s) {
        std::vector<std::string> out;
        // Splits at line feeds and drops whatever follows the last one, so text after the final
        // line end is not compared.
        std::size_t start = 0, nl;
        while ((nl = s.find('\n', start)) != std::string::npos) {
            out.push_back(s.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    };
    const auto a = lines(dev), b = lines(xml);
    // Ends the test when the counts differ, since the loop below reads both lists with one index.
    ASSERT_EQ(a.size(), b.size());
    int differing = 0;
    // Each comparison adds 0 or 1, so the sum is the number of unequal lines. The two are the one
    // with the arguments and the one that names the writer; a third would mean that the texts have
    // drifted apart.
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 2);
}

TEST(ProductShortcutScript, SevenStatementsWithQuotedValues) {
    WinSandbox box;
    // PowerShell writes a quote inside a single-quoted string twice, so It's must come out as
    // It''s in each value. Left single, it would end the string early and break the statement.
    const ProductOptions o = in(box, "C:\\It's\\Orvane");
    EXPECT_EQ(product_shortcut_script(o, "C:\\It's\\x.lnk"),
              "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\It''s\\x.lnk'); "
              "$s.TargetPath = 'C:\\It''s\\Orvane\\app\\orvane-core.exe'; "
              "$s.Arguments = 'tray --open-ui'; "
              "$s.WorkingDirectory = 'C:\\It''s\\Orvane\\app'; "
              "$s.IconLocation = 'C:\\It''s\\Orvane\\app\\orvane-core.exe,0'; "
              "$s.Description = 'Open Orvane and its tray icon'; "
              "$s.Save()");
    // With orvane.exe in place the shortcut must point to it, so the target is chosen when the
    // script is built and the app folder has to be filled before that.
    box.write("C:\\It's\\Orvane\\app\\orvane.exe", "MZ");
    EXPECT_NE(product_shortcut_script(o, "C:\\x.lnk").find("$s.TargetPath = 'C:\\It''s\\Orvane\\app\\orvane.exe'"),
              std::string::npos);
}

TEST(IsCustomInstallDir, ComparedAsWindowsNamesFolders) {
    const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles") return "C:\\Program Files";
        return std::nullopt;
    };
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> dir;
        bool custom;
    };
    // Spelling must not make the default folder look custom: C:\Program Files\x\..\.\Orvane loses
    // x with the dot-dot and then the single dot, and is the default again. A folder below the
    // default is a different folder and counts as custom.
    const Case cases[] = {
        {"none answered", std::nullopt, false},
        {"the default", "C:\\Program Files\\Orvane", false},
        {"slashes, case, trailing separator", "c:/program files/orvane/", false},
        {"dot and dot-dot parts", "C:\\Program Files\\x\\..\\.\\Orvane", false},
        {"doubled separators", "C:\\\\Program Files\\\\Orvane", false},
        {"another drive", "D:\\Orvane", true},
        {"a subfolder", "C:\\Program Files\\Orvane\\sub", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_custom_install_dir(Answers(AnswersFields{.install_dir = c.dir}), env), c.custom) << c.name;
    const EnvLookup elsewhere = [](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles") return "E:\\Apps";
        return std::nullopt;
    };
    // The default moves with the environment. With ProgramFiles at E:\Apps it is E:\Apps\Orvane,
    // so the usual folder on drive C now counts as custom.
    EXPECT_TRUE(is_custom_install_dir(Answers(AnswersFields{.install_dir = "C:\\Program Files\\Orvane"}), elsewhere));
    EXPECT_FALSE(is_custom_install_dir(Answers(AnswersFields{.install_dir = "e:\\apps\\ORVANE"}), elsewhere));
}

TEST(AclCommands, ProgramFolderAndStaging) {
    const std::string icacls = "C:\\Windows\\system32\\icacls.exe";
    const auto cmds = program_acl_cmds("D:\\Orvane", icacls);
    ASSERT_EQ(cmds.size(), 2u);
    // The owner is set before the access list. S-1-5-32-544 is the Administrators group; it is
    // given as a SID because the group's name differs between language versions of Windows.
    EXPECT_EQ(cmds[0], (Words{icacls, "D:\\Orvane", "/setowner", "*S-1-5-32-544", "/Q"}));
    // /inheritance:r drops what the parent folder grants, which on another drive may be more than
    // wanted. Administrators and SYSTEM (S-1-5-18) get full control and Users (S-1-5-32-545) may
    // read and run; (OI)(CI) hands each grant down to files and subfolders.
    EXPECT_EQ(cmds[1], (Words{icacls, "D:\\Orvane", "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                              "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-545:(OI)(CI)RX", "/Q"}));
    const auto staging = staging_acl_cmd("C:\\ProgramData\\orvane-payload-x", icacls);
    EXPECT_EQ(staging, (Words{icacls, "C:\\ProgramData\\orvane-payload-x", "/inheritance:r", "/grant:r",
                              "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/Q"}));
    // Users get no entry on the staging folder, unlike on the program folder, where they have to
    // be able to run the program.
    for (const auto& w : staging) EXPECT_EQ(w.find("S-1-5-32-545"), std::string::npos);
}

}  // namespace
}  // namespace orvane::install::routine::windows_os
