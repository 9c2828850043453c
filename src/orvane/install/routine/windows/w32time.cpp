/*
 * Builds the commands that set up Windows Time as plain argument lists and runs them one after
 * another. Building is kept apart from running, so the list can be had without changing the
 * system.
 */
#include "orvane/install/routine/windows/w32time.hpp"

namespace orvane::install::routine::windows_os {

std::vector<std::vector<std::string>> w32time_cmds(std::string_view peers) {
    const std::string key(W32TIME_CONFIG_KEY);
    auto reg = [&key](const char* name, int data) {
        return std::vector<std::string>{"reg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(data),
                                        "/f"};
    };
    // The poll intervals are powers of two: 6 means 2^6 = 64 seconds. The values are written
    // before the service is stopped and started, so it starts with them.
    return {reg("MinPollInterval", 6),
            reg("MaxPollInterval", 6),
            reg("UpdateInterval", 100),
            reg("FrequencyCorrectRate", 2),
            {"sc", "config", "W32Time", "start=", "auto"},
            {"sc", "triggerinfo", "W32Time", "delete"},
            {"net", "stop", "W32Time"},
            {"net", "start", "W32Time"},
            {"w32tm", "/config", "/manualpeerlist:" + std::string(peers), "/syncfromflags:manual", "/update"},
            {"w32tm", "/resync", "/nowait"}};
}

void step_w32time(const Options& o, Runner& r) {
    // The first refused code ends the step; what ran before stays, and the caller decides what follows.
    for (const auto& cmd : w32time_cmds(o.peers)) r.run(routine::CommandLine(cmd), W32TIME_OK);
}

}  // namespace orvane::install::routine::windows_os
