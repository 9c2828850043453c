#pragma once
// The choice of the backend for a platform, and the constructors it chooses from.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "orvane/install/routine/backend.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

using BackendFactory = std::function<std::unique_ptr<Backend>(const BackendArgs&)>;

// The constructors backend_for chooses from.
struct BackendFactories {
    BackendFactory linux_backend;
    BackendFactory windows_backend;
    BackendFactory mac_backend;
};

// The constructors of this build's backends (a platform whose backend is not built throws LoadError).
BackendFactories default_backend_factories();

// "darwin": the macOS backend; "win32": the Windows backend; any other text: the Linux backend. None
// means the running platform. Exact, case-sensitive comparison.
std::unique_ptr<Backend> backend_for(platform::Platform platform = {}, const BackendArgs& args = {},
                                     const BackendFactories& factories = default_backend_factories());

}  // namespace orvane::install::routine
