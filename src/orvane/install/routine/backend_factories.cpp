#include "orvane/install/routine/backend_factories.hpp"

#include <string>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#if !defined(_WIN32)
#include "orvane/install/routine/linux/backend.hpp"
#endif

namespace orvane::install::routine {

BackendArgs::BackendArgs(const BackendBasics& basics) {
    static_cast<BackendBasics&>(linux_options) = basics;
    static_cast<BackendBasics&>(windows_options) = basics;
    static_cast<BackendBasics&>(mac_options) = basics;
}

BackendFactories default_backend_factories() {
#if defined(_WIN32)
    // A Windows build holds the Windows backend alone: the others need POSIX calls and their libraries.
    return {nullptr, windows_os::make_windows_backend, nullptr};
#else
    // The Windows backend is built here too: its logic runs against fakes of the platform layer.
    return {make_linux_backend, windows_os::make_windows_backend, macos_os::make_mac_backend};
#endif
}

std::unique_ptr<Backend> backend_for(platform::Platform platform, const BackendArgs& args,
                                     const BackendFactories& factories) {
    auto missing = [&platform]() -> LoadError {
        return LoadError("no backend for the platform '" + std::string(platform.name()) + "'");
    };
    if (platform.is_macos()) {
        if (!factories.mac_backend) throw missing();
        return factories.mac_backend(args.mac_options);
    }
    if (platform.is_windows()) {
        if (!factories.windows_backend) throw missing();
        return factories.windows_backend(args.windows_options);
    }
    if (!factories.linux_backend) throw missing();
    return factories.linux_backend(args.linux_options);
}

}  // namespace orvane::install::routine
