/*
 * Holds one process-wide set of ports behind a mutex; install swaps the whole set, and a caller
 * still holding the earlier shared pointer keeps that set alive and unchanged.
 */
#include "orvane/service_ports/ports.hpp"

#include <mutex>
#include <utility>

namespace orvane::service_ports {

namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<const ServicePorts> ports = std::make_shared<const ServicePorts>();
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void install(ServicePorts ports) {
    auto next = std::make_shared<const ServicePorts>(std::move(ports));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.ports = std::move(next);
}

std::shared_ptr<const ServicePorts> installed() {
    auto& r = registry();
    // The lock covers only the pointer copy, not later calls through the ports.
    std::lock_guard lock(r.mutex);
    return r.ports;
}

std::shared_ptr<const ServicePorts> bind(std::shared_ptr<const ServicePorts> given) {
    return given ? std::move(given) : installed();
}

}  // namespace orvane::service_ports
