/*
 * Checks the service description file written for WinSW, first against golden text for plain paths
 * and then with a folder name that needs XML escaping, which a real XML reader must accept.
 */
#include "orvane/install/windows_steps/texts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.hpp"

using namespace orvane::install::windows_steps;

namespace {

// The two folders differ so that the golden text shows which one each path is built from: the logs
// come from data_dir, the executable and working directory from program_dir.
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
    // Holds &, < and >, which must come out as &amp;, &lt; and &gt; in both elements that carry
    // the folder.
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
    // The service arguments and the command named in the leading comment must each occur once, so
    // that a text replacement of either hits a single place.
    EXPECT_EQ(count(std::string(WINSW_ARGUMENTS)), 1u);
    EXPECT_EQ(count("python3 -m orvane install-windows"), 1u);
    orvane::testing::TempDir tmp;
    const auto file = tmp / "OrvaneService.xml";
    orvane::testing::write_file(file, xml);
    // Needs xmllint on the machine: without it the shell returns a non-zero code and the test
    // fails, with the reason hidden by the redirect. The quotes keep a path with spaces in one
    // piece.
    EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()), 0);
}
