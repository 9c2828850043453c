#include "orvane/install/routine/backend.hpp"

#include <system_error>

namespace orvane::install::routine {

namespace fs = std::filesystem;

Backend::Backend(Execute execute, std::optional<fs::path> payload_)
    : cmd(std::move(execute), [this](const std::string& text) { log().info(text); }), payload(std::move(payload_)) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    placeholder_ = std::make_unique<Log>(tmp / "unused.log", Log::Echo{});
    log_ = placeholder_.get();
}

}  // namespace orvane::install::routine
