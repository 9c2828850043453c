#include "orvane/install/routine/backend_factories.hpp"

#include <string>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/macos/backend.hpp"

namespace orvane::install::routine {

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
