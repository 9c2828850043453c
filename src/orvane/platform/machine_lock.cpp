// The stand-in off Windows: there the lock is a file (install/single_run), and the calls refuse.
#if !defined(_WIN32)

#include "orvane/platform/machine_lock.hpp"

#include <system_error>

namespace orvane::platform {

MachineLockAttempt take_machine_lock(const std::string& name) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "the machine-wide lock " + name);
}

std::shared_ptr<void> admin_namespace(const std::string& prefix) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "the private namespace " + prefix);
}

}  // namespace orvane::platform

#endif  // !_WIN32
