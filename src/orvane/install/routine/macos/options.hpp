#pragma once
// The choices of one macOS install and every path, command and account derived from them. The
// packaged backend builds it from the answers, the development command from its command line. Its
// fields may change after it is built: the account step writes the service account's ids into the
// record that all steps of a plan share.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/routine/macos/constants.hpp"
#include "orvane/paths.hpp"

namespace orvane::install::routine::macos_os {

struct Options {
    std::filesystem::path program_dir = "/usr/local/orvane";
    std::filesystem::path data_dir =
        std::filesystem::path("/Library/Application Support") / std::string(paths::APP_NAME);
    std::optional<std::filesystem::path> dev_source;
    std::optional<std::string> user;
    int port = paths::DEFAULT_SERVER_PORT;
    bool lan = false;
    bool agent = false;  // development only: the server runs as the user's launchd agent
    std::string env_tool = std::string(ENV_TOOL);
    std::optional<std::string> time_server = std::string(DEFAULT_TIME_SERVER);
    bool tray = true;
    bool start = true;
    int uid = 299;
    int gid = 299;
    bool frozen = false;  // a packaged install: the payload's core launcher runs the service

    friend bool operator==(const Options&, const Options&) = default;

    // The words that start the service program (the property lists append "supervise" or "tray").
    std::vector<std::string> command() const;
    std::filesystem::path app_dir() const;
    std::filesystem::path env_dir() const;
    std::filesystem::path runtime_exe() const;
    std::filesystem::path config() const;
    std::filesystem::path run_data_dir() const;
    std::optional<std::string> server_account() const;
    std::filesystem::path server_plist() const;
    std::filesystem::path tray_plist() const;
};

// A readable form of the record, for test failures and logs.
std::string describe(const Options& o);

}  // namespace orvane::install::routine::macos_os
