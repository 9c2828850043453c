// The macOS system files as bytes: property lists (also read back by Python's plistlib), the
// configuration texts and the launcher script (also checked by sh -n).
#include <gtest/gtest.h>

#include "install/routine/macos/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/macos/texts.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

// The three opening lines shared by the property lists. Keeping them here lets each test spell out
// the rest byte for byte, including the tabs and the final line break.
const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The folders keep their defaults, so the expected texts show the real locations:
// /usr/local/orvane for the program and /Library/Application Support/Orvane for the data.
Options packaged() {
    Options o;
    o.frozen = true;
    o.time_server = std::nullopt;
    return o;
}

// A source folder is given and frozen stays unset. The working folder and the logs then come from
// the source folder, while the Python interpreter is still taken from the venv under the default
// program folder.
Options development() {
    Options o;
    o.dev_source = "/Users/ann/src/orvane";
    o.user = "ann";
    return o;
}

// The outside checkers read a file, not a string, so the bytes are written out first. The returned
// path is good only while the caller's TempDir lives.
fs::path saved(TempDir& tmp, const std::string& name, const std::string& bytes) {
    fs::path p = tmp / name;
    write_file(p, bytes);
    return p;
}

// The keys stand in alphabetical order, and the comparison is exact, so a moved key fails as well
// as a missing one. SuccessfulExit set to false under KeepAlive makes launchd restart the
// supervisor after a failure but not after a clean exit.
TEST(MacPlists, PackagedServerListHasAllThirteenKeysInOrder) {
    EXPECT_EQ(server_plist(packaged()),
              HEAD +
                  "<dict>\n"
                  "\t<key>EnvironmentVariables</key>\n"
                  "\t<dict>\n"
                  "\t\t<key>WORKER_CONFIG</key>\n"
                  "\t\t<string>/Library/Application Support/Orvane/config.toml</string>\n"
                  "\t</dict>\n"
                  "\t<key>ExitTimeOut</key>\n"
                  "\t<integer>60</integer>\n"
                  "\t<key>GroupName</key>\n"
                  "\t<string>orvane</string>\n"
                  "\t<key>KeepAlive</key>\n"
                  "\t<dict>\n"
                  "\t\t<key>SuccessfulExit</key>\n"
                  "\t\t<false/>\n"
                  "\t</dict>\n"
                  "\t<key>Label</key>\n"
                  "\t<string>com.orvane.supervisor</string>\n"
                  "\t<key>ProcessType</key>\n"
                  "\t<string>Interactive</string>\n"
                  "\t<key>ProgramArguments</key>\n"
                  "\t<array>\n"
                  "\t\t<string>/usr/local/orvane/app/orvane-core</string>\n"
                  "\t\t<string>supervise</string>\n"
                  "\t</array>\n"
                  "\t<key>RunAtLoad</key>\n"
                  "\t<true/>\n"
                  "\t<key>StandardErrorPath</key>\n"
                  "\t<string>/Library/Application Support/Orvane/logs/supervisor.err.log</string>\n"
                  "\t<key>StandardOutPath</key>\n"
                  "\t<string>/Library/Application Support/Orvane/logs/supervisor.out.log</string>\n"
                  "\t<key>ThrottleInterval</key>\n"
                  "\t<integer>10</integer>\n"
                  "\t<key>UserName</key>\n"
                  "\t<string>_orvane</string>\n"
                  "\t<key>WorkingDirectory</key>\n"
                  "\t<string>/usr/local/orvane/app</string>\n"
                  "</dict>\n"
                  "</plist>\n");
}

// A development service runs as the given user, so the service group and the variable naming the
// configuration file are dropped. The command becomes the interpreter with -m, one array entry per
// argument.
TEST(MacPlists, DevelopmentServerListsDropTheServiceAccount) {
    Options o = development();
    const std::string as_user = server_plist(o);
    EXPECT_NE(as_user.find("<key>UserName</key>\n\t<string>ann</string>"), std::string::npos);
    EXPECT_EQ(as_user.find("GroupName"), std::string::npos);
    EXPECT_EQ(as_user.find("EnvironmentVariables"), std::string::npos);
    EXPECT_NE(as_user.find("<string>/Users/ann/src/orvane/data/logs/supervisor.out.log</string>"), std::string::npos);
    EXPECT_NE(as_user.find("\t\t<string>/usr/local/orvane/venv/bin/python3</string>\n\t\t<string>-m</string>\n"
                           "\t\t<string>orvane</string>\n\t\t<string>supervise</string>\n"),
              std::string::npos);

    o.agent = true;
    const std::string agent = server_plist(o);
    EXPECT_EQ(agent.find("UserName"), std::string::npos);
    // The agent's list is two lines shorter: the UserName key and its value. As the counts are
    // signed, the difference can be negative, and exactly -2 shows that no other line was added or
    // lost on balance.
    EXPECT_EQ(std::count(agent.begin(), agent.end(), '\n') - std::count(as_user.begin(), as_user.end(), '\n'), -2);

    o.agent = false;
    // Without a user the key has to vanish altogether; an empty UserName would still be read by
    // launchd as a setting.
    o.user.reset();
    EXPECT_EQ(server_plist(o).find("UserName"), std::string::npos);
}

// Of the packaged list's thirteen keys, EnvironmentVariables, GroupName and UserName are gone,
// which leaves ten. An agent already runs as the user who is logged in, so it needs no account of
// its own.
TEST(MacPlists, AgentServerListHasTenKeys) {
    Options o = development();
    o.agent = true;
    EXPECT_EQ(server_plist(o), HEAD +
                                   "<dict>\n"
                                   "\t<key>ExitTimeOut</key>\n"
                                   "\t<integer>60</integer>\n"
                                   "\t<key>KeepAlive</key>\n"
                                   "\t<dict>\n"
                                   "\t\t<key>SuccessfulExit</key>\n"
                                   "\t\t<false/>\n"
                                   "\t</dict>\n"
                                   "\t<key>Label</key>\n"
                                   "\t<string>com.orvane.supervisor</string>\n"
                                   "\t<key>ProcessType</key>\n"
                                   "\t<string>Interactive</string>\n"
                                   "\t<key>ProgramArguments</key>\n"
                                   "\t<array>\n"
                                   "\t\t<string>/usr/local/orvane/venv/bin/python3</string>\n"
                                   "\t\t<string>-m</string>\n"
                                   "\t\t<string>orvane</string>\n"
                                   "\t\t<string>supervise</string>\n"
                                   "\t</array>\n"
                                   "\t<key>RunAtLoad</key>\n"
                                   "\t<true/>\n"
                                   "\t<key>StandardErrorPath</key>\n"
                                   "\t<string>/Users/ann/src/orvane/data/logs/supervisor.err.log</string>\n"
                                   "\t<key>StandardOutPath</key>\n"
                                   "\t<string>/Users/ann/src/orvane/data/logs/supervisor.out.log</string>\n"
                                   "\t<key>ThrottleInterval</key>\n"
                                   "\t<integer>10</integer>\n"
                                   "\t<key>WorkingDirectory</key>\n"
                                   "\t<string>/Users/ann/src/orvane</string>\n"
                                   "</dict>\n"
                                   "</plist>\n");
}

// Aqua limits the tray icon to graphical logins, so it is not started for a remote shell session.
// KeepAlive works as for the supervisor: a tray icon that exits cleanly stays closed until it is
// started again.
TEST(MacPlists, TrayListDiffersBetweenInstallsOnlyInCommandAndFolder) {
    EXPECT_EQ(tray_plist(packaged()), HEAD +
                                          "<dict>\n"
                                          "\t<key>KeepAlive</key>\n"
                                          "\t<dict>\n"
                                          "\t\t<key>SuccessfulExit</key>\n"
                                          "\t\t<false/>\n"
                                          "\t</dict>\n"
                                          "\t<key>Label</key>\n"
                                          "\t<string>com.orvane.tray</string>\n"
                                          "\t<key>LimitLoadToSessionType</key>\n"
                                          "\t<string>Aqua</string>\n"
                                          "\t<key>ProcessType</key>\n"
                                          "\t<string>Interactive</string>\n"
                                          "\t<key>ProgramArguments</key>\n"
                                          "\t<array>\n"
                                          "\t\t<string>/usr/local/orvane/app/orvane-core</string>\n"
                                          "\t\t<string>tray</string>\n"
                                          "\t</array>\n"
                                          "\t<key>RunAtLoad</key>\n"
                                          "\t<true/>\n"
                                          "\t<key>WorkingDirectory</key>\n"
                                          "\t<string>/usr/local/orvane/app</string>\n"
                                          "</dict>\n"
                                          "</plist>\n");
    // Only the two parts that depend on the kind of install are looked at here: the folder and the
    // end of the command.
    const std::string dev = tray_plist(development());
    EXPECT_NE(dev.find("<string>/Users/ann/src/orvane</string>"), std::string::npos);
    EXPECT_NE(dev.find("\t\t<string>orvane</string>\n\t\t<string>tray</string>\n"), std::string::npos);
}

// Two calls must give the same bytes, so nothing such as the time may enter the text. The
// executable and icon names match the files that the launcher step puts into the bundle, with the
// icon named without its extension. LSUIElement keeps the app out of the Dock.
TEST(MacPlists, InfoPlistIsStableAndSorted) {
    const std::string bytes = launcher_info_plist();
    EXPECT_EQ(bytes, launcher_info_plist());
    EXPECT_EQ(bytes, HEAD +
                         "<dict>\n"
                         "\t<key>CFBundleDisplayName</key>\n"
                         "\t<string>Orvane</string>\n"
                         "\t<key>CFBundleExecutable</key>\n"
                         "\t<string>Orvane</string>\n"
                         "\t<key>CFBundleIconFile</key>\n"
                         "\t<string>Orvane</string>\n"
                         "\t<key>CFBundleIdentifier</key>\n"
                         "\t<string>com.orvane.launcher</string>\n"
                         "\t<key>CFBundleName</key>\n"
                         "\t<string>Orvane</string>\n"
                         "\t<key>CFBundlePackageType</key>\n"
                         "\t<string>APPL</string>\n"
                         "\t<key>CFBundleVersion</key>\n"
                         "\t<string>1</string>\n"
                         "\t<key>LSUIElement</key>\n"
                         "\t<true/>\n"
                         "\t<key>NSMicrophoneUsageDescription</key>\n"
                         "\t<string>" +
                         microphone_usage() +
                         "</string>\n"
                         "</dict>\n"
                         "</plist>\n");
}

// Reading the lists with a separate parser shows that they are valid as property lists and not
// merely equal to texts typed into these tests. The numbers and truth values must come back as
// such, not as strings.
TEST(MacPlists, EveryListReadsBackWithPlistlib) {
    TempDir tmp;
    Options odd = packaged();
    // The folder contains &, < and >, which must be escaped in XML. The parser has to return them
    // unchanged, which would fail both for missing and for double escaping.
    odd.program_dir = "/opt/Tom & Jerry <x>";
    EXPECT_EQ(plistlib_json(saved(tmp, "server.plist", server_plist(packaged()))),
              "{\"EnvironmentVariables\": {\"WORKER_CONFIG\": \"/Library/Application Support/Orvane/config.toml\"}, "
              "\"ExitTimeOut\": 60, \"GroupName\": \"orvane\", \"KeepAlive\": {\"SuccessfulExit\": false}, "
              "\"Label\": \"com.orvane.supervisor\", \"ProcessType\": \"Interactive\", \"ProgramArguments\": "
              "[\"/usr/local/orvane/app/orvane-core\", \"supervise\"], \"RunAtLoad\": true, \"StandardErrorPath\": "
              "\"/Library/Application Support/Orvane/logs/supervisor.err.log\", \"StandardOutPath\": "
              "\"/Library/Application Support/Orvane/logs/supervisor.out.log\", \"ThrottleInterval\": 10, "
              "\"UserName\": \"_orvane\", \"WorkingDirectory\": \"/usr/local/orvane/app\"}\n");
    EXPECT_EQ(
        plistlib_json(saved(tmp, "odd.plist", tray_plist(odd))),
        "{\"KeepAlive\": {\"SuccessfulExit\": false}, \"Label\": \"com.orvane.tray\", \"LimitLoadToSessionType\": "
        "\"Aqua\", \"ProcessType\": \"Interactive\", \"ProgramArguments\": [\"/opt/Tom & Jerry <x>/app/orvane-core\", "
        "\"tray\"], \"RunAtLoad\": true, \"WorkingDirectory\": \"/opt/Tom & Jerry <x>/app\"}\n");
    // These three are checked for being readable, not for their values: "EXIT" in the reply is
    // taken as a failed run. The entry called agent.plist is the tray list of a development
    // install.
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"dev.plist", server_plist(development())},
                                                          {"agent.plist", tray_plist(development())},
                                                          {"Info.plist", launcher_info_plist()}}) {
        std::string json = plistlib_json(saved(tmp, name, bytes));
        EXPECT_EQ(json.find("EXIT"), std::string::npos) << name << ": " << json;
    }
}

// XML 1.0 cannot carry the character U+0001 even in escaped form, so the only sound answer is an
// error. In the literal the escape ends before z, which is not a hexadecimal digit.
TEST(MacPlists, ControlCharactersAreRefused) {
    Options o = packaged();
    o.program_dir = std::string("/opt/a\x01z");
    EXPECT_THROW(server_plist(o), ValueError);
}

// The paths stand in single quotes, which TOML takes literally, so blanks and backslashes need no
// escapes. The packaged text names the data folder, while the development text names the folder of
// the web bundle instead.
TEST(MacConfigTexts, PackagedAndDevelopmentTexts) {
    EXPECT_EQ(config_text(packaged()),
              "# Written by the Orvane installer. Every key is documented in config/example.toml.\n"
              "[server]\n"
              "host = \"127.0.0.1\"\n"
              "port = 3600\n"
              "\n"
              "[paths]\n"
              "data_dir = '/Library/Application Support/Orvane'\n"
              "plugins_dir = '/Library/Application Support/Orvane/plugins'\n");
    Options dev;
    dev.data_dir = "/srv/data";
    dev.lan = true;
    dev.port = 8123;
    EXPECT_EQ(config_text(dev),
              "# Written by install-macos. Every key is documented in config/example.toml.\n"
              "[server]\n"
              "host = \"0.0.0.0\"\n"
              "port = 8123\n"
              "\n"
              "[paths]\n"
              "web_bundle_dir = '/srv/data/web_dist'\n"
              "plugins_dir = '/srv/data/plugins'\n");
    // The text for a source folder stops after the server section, so data_dir has no effect on
    // it.
    EXPECT_EQ(source_config_text(dev),
              "# Written by install-macos. Every key is documented in config/example.toml.\n"
              "[server]\n"
              "host = \"0.0.0.0\"\n"
              "port = 8123\n");
}

// A single quote cannot occur inside a TOML literal string, so such a path switches to double
// quotes with the inner ones escaped. Line breaks and tabs are refused with an error in either
// case.
TEST(MacConfigTexts, QuotesAndControlCharacters) {
    Options o = packaged();
    o.data_dir = "/srv/it's \"here\"";
    EXPECT_NE(config_text(o).find("data_dir = \"/srv/it's \\\"here\\\"\"\n"), std::string::npos);
    o.data_dir = "/srv/a\nb";
    EXPECT_THROW(config_text(o), ValueError);
    o.data_dir = "/srv/a\tb";
    EXPECT_THROW(config_text(o), ValueError);
}

// Inside single quotes the shell expands nothing, so the dollar and the backslash pass unchanged.
// A single quote has to close the string, stand escaped and open it again: it's becomes 'it'\''s'.
// An empty word still needs '' or it would vanish from the command.
TEST(MacLauncherScript, ShQuote) {
    struct Row {
        const char* name;
        std::string word, quoted;
    };
    for (const auto& r : std::vector<Row>{{"empty", "", "''"},
                                          {"quote", "it's", "'it'\\''s'"},
                                          {"blanks", "/a b/c", "'/a b/c'"},
                                          {"dollar", "$HOME\\\"x", "'$HOME\\\"x'"}})
        EXPECT_EQ(detail::_sh_quote(r.word), r.quoted) << r.name;
}

// The && keeps the program from starting when the folder cannot be entered, and exec replaces the
// shell so that none stays behind. The development form quotes each part of the command
// separately, so they remain separate arguments.
TEST(MacLauncherScript, PackagedAndDevelopmentScripts) {
    EXPECT_EQ(launcher_script(packaged()),
              "#!/bin/sh\ncd '/usr/local/orvane/app' && exec '/usr/local/orvane/app/orvane-core' tray --open-ui\n");
    EXPECT_EQ(launcher_script(development()),
              "#!/bin/sh\ncd '/Users/ann/src/orvane' && exec '/usr/local/orvane/venv/bin/python3' '-m' 'orvane' tray "
              "--open-ui\n");
    Options relative = packaged();
    relative.program_dir = "rel/orvane";
    EXPECT_EQ(launcher_script(relative),
              "#!/bin/sh\ncd 'rel/orvane/app' && exec 'rel/orvane/app/orvane-core' tray --open-ui\n");
}

// With -n the shell parses the script without running it, so the odd folder need not exist. The
// name gathers an apostrophe, a dollar, backticks, double quotes and a star; an empty reply means
// sh had no complaint about them.
TEST(MacLauncherScript, ScriptsPassShSyntaxCheck) {
    TempDir tmp;
    Options o = packaged();
    o.program_dir = "/opt/it's $HOME `x` \"y\" *";
    fs::path p = saved(tmp, "Orvane", launcher_script(o));
    EXPECT_EQ(check_with({"sh", "-n"}, p), "");
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
