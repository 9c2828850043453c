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

std::unique_ptr<Backend> backend_for(std::optional<std::string_view> platform, const BackendArgs& args,
                                     const BackendFactories& factories) {
    std::string_view plat = platform ? *platform : running_platform();
    const BackendFactory& make = plat == "darwin"  ? factories.mac_backend
                                 : plat == "win32" ? factories.windows_backend
                                                   : factories.linux_backend;
    if (!make) throw LoadError("no backend for the platform '" + std::string(plat) + "'");
    return make(args);
}

}  // namespace orvane::install::routine
