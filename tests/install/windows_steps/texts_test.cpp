#include "orvane/install/windows_steps/texts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <toml++/toml.h>

#include "support/temp_dir.hpp"

using namespace orvane::install::windows_steps;

namespace {

Options sample() {
    Options o;
    o.program_dir = "C:\\Program Files\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    return o;
}

}  // namespace

TEST(WinswXml, GoldenText) {
    EXPECT_EQ(winsw_xml(sample()), R"(<!-- Written by `python3 -m orvane install-windows`; reinstall to change. -->
<service>
  <id>Orvane</id>
  <name>Orvane</name>
  <description>Orvane capture and web server (supervisor)</description>
  <executable>C:\Program Files\Orvane\.venv\Scripts\python.exe</executable>
  <arguments>-m orvane supervise</arguments>
  <workingdirectory>C:\Program Files\Orvane\app</workingdirectory>
  <startmode>Automatic</startmode>
  <stoptimeout>60 sec</stoptimeout>
  <onfailure action="restart" delay="5 sec"/>
  <onfailure action="restart" delay="10 sec"/>
  <onfailure action="restart" delay="60 sec"/>
  <resetfailure>1 hour</resetfailure>
  <logpath>C:\ProgramData\Orvane\logs</logpath>
  <log mode="roll-by-size">
    <sizeThreshold>5120</sizeThreshold>
    <keepFiles>4</keepFiles>
  </log>
</service>
)");
}

TEST(WinswXml, EscapedAndAcceptedByAnXmlReader) {
    Options o = sample();
    o.program_dir = "C:\\R&D <x>";
    const std::string xml = winsw_xml(o);
    EXPECT_NE(xml.find("<executable>C:\\R&amp;D &lt;x&gt;\\.venv\\Scripts\\python.exe</executable>"),
              std::string::npos);
    EXPECT_NE(xml.find("<workingdirectory>C:\\R&amp;D &lt;x&gt;\\app</workingdirectory>"), std::string::npos);
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(std::string(WINSW_ARGUMENTS)), 1u);
    EXPECT_EQ(count("python3 -m orvane install-windows"), 1u);
    orvane::testing::TempDir tmp;
    const auto file = tmp / "OrvaneService.xml";
    orvane::testing::write_file(file, xml);
    EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()), 0);
}

TEST(ServiceAce, OperatorsEntryAndItsInsertion) {
    EXPECT_EQ(operators_ace("S-1-5-32-545"), "(A;;CCLCSWRPWPDTLORC;;;S-1-5-32-545)");
    const std::string ace = "(A;;RP;;;S-1-5-11)";
    struct Case {
        const char* label;
        std::string sddl, want;
    };
    const Case cases[] = {
        {"before the system list", "D:(A;;CC;;;SY)S:(AU;FA;CCDC;;;WD)",
         "D:(A;;CC;;;SY)(A;;RP;;;S-1-5-11)S:(AU;FA;CCDC;;;WD)"},
        {"only a discretionary list", "D:(A;;CC;;;SY)", "D:(A;;CC;;;SY)(A;;RP;;;S-1-5-11)"},
        {"empty descriptor", "", "(A;;RP;;;S-1-5-11)"},
        {"starts with the system list", "S:(AU;FA;CCDC;;;WD)", "(A;;RP;;;S-1-5-11)S:(AU;FA;CCDC;;;WD)"},
        {"present already", "D:(A;;RP;;;S-1-5-11)(A;;CC;;;SY)", "D:(A;;RP;;;S-1-5-11)(A;;CC;;;SY)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(add_ace(c.sddl, ace), c.want) << c.label;
        EXPECT_EQ(add_ace(add_ace(c.sddl, ace), ace), c.want) << c.label << " (twice)";
    }
}

TEST(ConfigText, ReadBackByATomlParser) {
    struct Case {
        const char* label;
        std::string data_dir;
        bool lan;
        std::int64_t port;
    };
    const Case cases[] = {
        {"loopback", "C:\\ProgramData\\Orvane", false, 3600},
        {"lan", "C:\\ProgramData\\Orvane", true, 8080},
        {"apostrophe", "C:\\Data\\Ann's Orvane", false, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Options o = sample();
        o.data_dir = c.data_dir;
        o.lan = c.lan;
        o.port = c.port;
        const std::string text = config_text(o);
        auto doc = toml::parse(text);
        EXPECT_EQ(doc["server"]["host"].value<std::string>(), c.lan ? "0.0.0.0" : "127.0.0.1") << c.label;
        EXPECT_EQ(doc["server"]["port"].value<std::int64_t>(), c.port) << c.label;
        EXPECT_EQ(doc["paths"]["web_bundle_dir"].value<std::string>(), c.data_dir + "\\web_dist") << c.label;
        EXPECT_EQ(doc["paths"]["plugins_dir"].value<std::string>(), c.data_dir + "\\plugins") << c.label;
    }
    Options o = sample();
    EXPECT_EQ(config_text(o),
              "# Written by install-windows. Every key is documented in config/example.toml.\n"
              "[server]\nhost = \"127.0.0.1\"\nport = 3600\n\n[paths]\n"
              "# Built by the elevated installer and read by the service: fixed, not probed per "
              "account.\n"
              "web_bundle_dir = 'C:\\ProgramData\\Orvane\\web_dist'\n"
              "plugins_dir = 'C:\\ProgramData\\Orvane\\plugins'\n");
    o.data_dir = "C:\\Data\\Ann's";
    EXPECT_NE(config_text(o).find("web_bundle_dir = \"C:\\\\Data\\\\Ann's\\\\web_dist\"\n"), std::string::npos);
}

TEST(ConfigText, WebBundleLineIsStrippedWithTheSameQuoting) {
    for (const std::string dir : {"C:\\ProgramData\\Orvane", "C:\\Data\\Ann's"}) {
        SCOPED_TRACE(dir);
        Options o = sample();
        o.data_dir = dir;
        const std::string stripped = strip_web_bundle_dir(config_text(o), dir);
        EXPECT_EQ(stripped.find("web_bundle_dir"), std::string::npos) << dir;
        EXPECT_NE(stripped.find("plugins_dir"), std::string::npos) << dir;
    }
    EXPECT_EQ(strip_web_bundle_dir("  web_bundle_dir = 'C:\\D\\web_dist'  \nkeep = 1\n", "C:\\D"), "keep = 1\n");
    EXPECT_EQ(strip_web_bundle_dir("web_bundle_dir = 'D:\\other'\n", "C:\\D"), "web_bundle_dir = 'D:\\other'\n");
}
