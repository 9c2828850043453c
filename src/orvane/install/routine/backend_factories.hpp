#pragma once
// The choice of the backend for a platform, and the constructors it chooses from. Each backend takes
// its own options record; the common part of all three is BackendBasics.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/linux/options.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/options.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

// One options record per backend; backend_for hands the chosen backend its own.
struct BackendArgs {
    BackendArgs() = default;
    // Every record starts with the same common options.
    explicit BackendArgs(const BackendBasics& basics);

    LinuxBackendOptions linux_options;
    windows_os::WindowsBackendOptions windows_options;
    macos_os::MacBackendOptions mac_options;
};

// The constructors backend_for chooses from; an empty one means the backend is not part of this build.
struct BackendFactories {
    std::function<std::unique_ptr<Backend>(const LinuxBackendOptions&)> linux_backend;
    std::function<std::unique_ptr<Backend>(const windows_os::WindowsBackendOptions&)> windows_backend;
    std::function<std::unique_ptr<Backend>(const macos_os::MacBackendOptions&)> mac_backend;
};

// The constructors of this build's backends (a platform whose backend is not built throws LoadError).
BackendFactories default_backend_factories();

// "darwin": the macOS backend; "win32": the Windows backend; any other text: the Linux backend. None
// means the running platform. Exact, case-sensitive comparison.
std::unique_ptr<Backend> backend_for(platform::Platform platform = {}, const BackendArgs& args = {},
                                     const BackendFactories& factories = default_backend_factories());

}  // namespace orvane::install::routine
