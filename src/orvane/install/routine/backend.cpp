#include "orvane/install/routine/backend.hpp"

#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/macos/backend.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

Backend::Backend(platform::ExecutePtr execute, std::optional<fs::path> payload_)
    : cmd(std::move(execute), [this](const std::string& text) { log().info(text); }), payload(std::move(payload_)) {
    // Until the run hands over its log, messages go nowhere: no file is made under a name others could plant.
    placeholder_ = std::make_unique<Log>(Log::NoFile{});
    log_ = placeholder_.get();
}

namespace {

BackendFactory not_built(std::string what) {
    return [what](const BackendArgs&) -> std::unique_ptr<Backend> {
        throw LoadError("the " + what + " backend is not part of this build");
    };
}

}  // namespace

BackendFactories default_backend_factories() {
    return {make_linux_backend, not_built("Windows"), macos_os::make_mac_backend};
}

std::unique_ptr<Backend> backend_for(platform::Platform platform, const BackendArgs& args,
                                     const BackendFactories& factories) {
    const BackendFactory& make = platform.is_macos()     ? factories.mac_backend
                                 : platform.is_windows() ? factories.windows_backend
                                                         : factories.linux_backend;
    if (!make) throw LoadError("no backend for the platform '" + std::string(platform.name()) + "'");
    return make(args);
}

}  // namespace orvane::install::routine
