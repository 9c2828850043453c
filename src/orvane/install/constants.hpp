#pragma once
// Values the platform backends must agree on: the tray's application user model id and the udev rule
// that lets the operators group reset USB audio devices, with the commands that make udev apply it.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::install {

inline constexpr std::string_view APP_USER_MODEL_ID = "Orvane.Tray";

inline constexpr std::string_view UDEV_RULE_PATH = "/etc/udev/rules.d/70-orvane-usb-audio.rules";

// Five lines, each ended by a line feed.
inline constexpr std::string_view UDEV_RULE =
    "# Let the orvane group reset USB audio devices (USBDEVFS_RESET on /dev/bus/usb/BBB/DDD)\n"
    "# and take their hub port down and up (the port's sysfs \"disable\" file), so Orvane can\n"
    "# recover an audio interface that stopped responding. Only USB devices with an audio-class\n"
    "# interface (class 01), and only the one port each sits on. Written by the Orvane installer.\n"
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ENV{ID_USB_INTERFACES}==\"*:01????:*\", "
    "GROUP=\"orvane\", MODE=\"0664\", "
    "RUN+=\"/bin/sh -c 'chgrp orvane /sys%p/port/disable; chmod g+w /sys%p/port/disable'\"\n";

// Run in order: reread the rules, then replay a change event for every USB audio device already plugged
// in, so it gets the group, mode and port-file rights at once.
inline const std::vector<std::vector<std::string>> UDEV_RELOAD = {
    {"udevadm", "control", "--reload-rules"},
    {"udevadm", "trigger", "--action=change", "--subsystem-match=usb", "--property-match=ID_USB_INTERFACES=*:01????:*"},
};

}  // namespace orvane::install
