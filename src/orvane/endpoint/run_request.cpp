/*
 * Starts the helper's scheduled task on request and reads the stored microphone consent. Both
 * entry points give up at once off Windows, and both take their system access from the deps
 * argument or fall back to the real one. The time of the last request lives in one process-wide
 * Throttle, which request_run and reset_request_throttle change under its mutex.
 */
#include "orvane/endpoint/run_request.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "orvane/paths.hpp"
#include "orvane/platform/winapi.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/platform/execute.hpp"

namespace orvane::endpoint {

namespace {

struct Throttle {
    std::mutex mutex;
    // Means something only while asked is true. Without that flag, a clock that reads 5 at the
    // first request would look like 5 seconds after a request at 0 and be refused.
    double last_request = 0.0;
    bool asked = false;
};

Throttle& throttle() {
    static Throttle t;
    return t;
}

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int quiet_run(const std::vector<std::string>& argv) { return platform::system_execute()->run(argv).code; }

std::optional<std::string> system_registry_text(std::string_view hive, std::string_view key, std::string_view name) {
    const auto root = hive == "HKCU" ? platform::RegistryRoot::current_user : platform::RegistryRoot::local_machine;
    auto value = platform::system_winapi()->registry_value(root, std::string(key), std::string(name));
    if (!value || (value->kind != platform::RegistryValue::Kind::string &&
                   value->kind != platform::RegistryValue::Kind::expand_string))
        return std::nullopt;
    return value->text;
}

bool on_windows(const std::string& given) { return platform::Platform(given).is_windows(); }

}  // namespace

bool request_run(std::optional<double> now, const RequestDeps& deps) {
    if (!on_windows(deps.platform)) return false;
    const double at = now ? *now : (deps.clock ? deps.clock() : monotonic_seconds());
    {
        auto& t = throttle();
        std::lock_guard lock(t.mutex);
        if (t.asked && at - t.last_request < REQUEST_MIN_INTERVAL_S) return false;
        // Recorded before the start is tried, so a failed start uses up the interval too. After a
        // request at 100, one at 159 is refused and one at 160 passes. The lock ends with this
        // block and is not held while the child runs.
        t.last_request = at;
        t.asked = true;
    }
    try {
        const auto& run = deps.runner ? deps.runner : std::function<int(const std::vector<std::string>&)>(quiet_run);
        return run({"schtasks.exe", "/Run", "/TN", std::string(TASK_NAME)}) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void reset_request_throttle() {
    auto& t = throttle();
    std::lock_guard lock(t.mutex);
    t.last_request = 0.0;
    t.asked = false;
}

std::optional<std::string> microphone_access(const MicrophoneDeps& deps) {
    if (!on_windows(deps.platform)) return std::nullopt;
    const auto read = deps.read_registry_text ? deps.read_registry_text : system_registry_text;
    try {
        for (std::string_view hive : {"HKCU", "HKLM"}) {
            // The current user's value wins; the machine's is read only when the user has none.
            if (auto v = read(hive, MIC_CONSENT_KEY, "Value")) return v;
        }
    } catch (const std::exception&) {}
    return std::nullopt;
}

}  // namespace orvane::endpoint
