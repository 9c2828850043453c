/*
 * Pins the install constants to literal values: the five lines of the udev rule, the two commands
 * that make udev load and replay it, the tray's application id and the path of the rule file.
 */
#include "orvane/install/constants.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvane::install {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    // The closing newline adds no entry: "a\nb\n" gives two lines, so the rule text counts as
    // five.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Constants, UdevRuleIsFourCommentLinesAndTheRule) {
    ASSERT_FALSE(UDEV_RULE.empty());
    EXPECT_EQ(UDEV_RULE.back(), '\n');
    EXPECT_EQ(UDEV_RULE.find("\n\n"), std::string_view::npos);
    auto lines = lines_of(UDEV_RULE);
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].rfind("# ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[1], "# and take their hub port down and up (the port's sysfs \"disable\" file), so Orvane can");
    EXPECT_EQ(lines[4],
              "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ENV{ID_USB_INTERFACES}==\"*:01????:*\", "
              "GROUP=\"orvane\", MODE=\"0664\", "
              "RUN+=\"/bin/sh -c 'chgrp orvane /sys%p/port/disable; chmod g+w /sys%p/port/disable'\"");
}

TEST(Constants, ReloadReplaysTheSamePatternTheRuleMatches) {
    // Fatal on purpose, since the lines below index into the list.
    ASSERT_EQ(UDEV_RELOAD.size(), 2u);
    EXPECT_EQ(UDEV_RELOAD[0], (std::vector<std::string>{"udevadm", "control", "--reload-rules"}));
    ASSERT_EQ(UDEV_RELOAD[1].size(), 5u);
    EXPECT_EQ(UDEV_RELOAD[1].back(), "--property-match=ID_USB_INTERFACES=*:01????:*");
    // One interface pattern has to stand in both places: if only the rule changed, the replay
    // would select other devices than the rule matches.
    EXPECT_NE(UDEV_RULE.find("ENV{ID_USB_INTERFACES}==\"*:01????:*\""), std::string_view::npos);
}

TEST(Constants, Names) {
    EXPECT_EQ(APP_USER_MODEL_ID, "Orvane.Tray");
    EXPECT_EQ(UDEV_RULE_PATH, "/etc/udev/rules.d/70-orvane-usb-audio.rules");
}

}  // namespace
}  // namespace orvane::install
