#pragma once
// The service program's facilities as one set of ports. The service program lies outside this code
// base: it installs its implementations when it starts, and our code reaches it only through them.
// Callers bind the ports at the moment of each call, never earlier, so that everything here loads and
// runs where the service program is absent; a facility that is absent fails at the call that needs it.
#include <memory>
#include <string>
#include <string_view>

#include "orvane/errors.hpp"
#include "orvane/service_ports/capture.hpp"
#include "orvane/service_ports/control_error.hpp"
#include "orvane/service_ports/process.hpp"
#include "orvane/service_ports/storage.hpp"
#include "orvane/service_ports/timing.hpp"
#include "orvane/service_ports/usb_reset.hpp"

namespace orvane::service_ports {

// A facility of the service program that is not there. The message names the service program's module.
class FacilityMissing : public LoadError {
public:
    explicit FacilityMissing(std::string_view module)
        : LoadError("service program module not available: " + std::string(module)), module_(module) {}
    const std::string& module() const noexcept { return module_; }

private:
    std::string module_;
};

struct ServicePorts {
    std::shared_ptr<Processes> processes;
    std::shared_ptr<Capture> capture;
    std::shared_ptr<Timing> timing;
    std::shared_ptr<Storage> storage;
    std::shared_ptr<UsbReset> usb_reset;
};

// Replaces the process-wide ports (the service program at start-up; an empty set takes them away).
void install(ServicePorts ports);

// The ports installed now; never null (an empty set when nothing was installed).
std::shared_ptr<const ServicePorts> installed();

// `given` when set, else the installed ports: what a call binds.
std::shared_ptr<const ServicePorts> bind(std::shared_ptr<const ServicePorts> given);

// The facility behind `port`, or FacilityMissing naming `module`.
template <class T>
T& require(const std::shared_ptr<T>& port, std::string_view module) {
    if (!port) throw FacilityMissing(module);
    return *port;
}

}  // namespace orvane::service_ports
