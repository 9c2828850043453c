/*
 * Gives each collaborator of a status report at the moment of the call: a function set in
 * StatusDeps is called first, and the operating system answers only when that member is empty.
 */
#include "orvane/status/deps.hpp"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "orvane/file_read.hpp"

namespace orvane::status::detail {

std::shared_ptr<const service_ports::ServicePorts> ports_of(const StatusDeps& deps) {
    return service_ports::bind(deps.ports);
}

double wall_clock(const StatusDeps& deps) {
    if (deps.wall_clock) return deps.wall_clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t wall_clock_ns(const StatusDeps& deps) {
    if (deps.wall_clock_ns) return deps.wall_clock_ns();
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t process_id(const StatusDeps& deps) { return deps.process_id ? deps.process_id() : ::getpid(); }

namespace {

// The "btime" line of /proc/stat: the boot time in whole seconds since the epoch.
double system_boot_time() {
    auto text = file_read::read_all("/proc/stat", 1 << 20);
    if (!text) return 0.0;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // Only a match at position 0 counts, and substr(6) skips the six characters just matched,
        // so "btime 1700000000" gives 1700000000.0.
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0.0;
}

}  // namespace

double boot_time(const StatusDeps& deps) {
    // std::stod throws on text that is no number, and a supplied function may throw too; either
    // way the caller gets 0.0 instead of an exception.
    try {
        return deps.boot_time ? deps.boot_time() : system_boot_time();
    } catch (const std::exception&) {
        return 0.0;
    }
}

}  // namespace orvane::status::detail
