#pragma once
// The repair pass: the capture endpoints of the assigned inputs get their device node enabled and are
// shown when hidden; every attempt becomes an action row.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/endpoint/model.hpp"
#include "orvane/service_ports/ports.hpp"

namespace orvane::endpoint {

using Json = nlohmann::ordered_json;

// The four system operations of the pass; an empty member means the real operation.
struct Ops {
    std::function<std::vector<Endpoint>()> list_endpoints;
    std::function<bool(const std::string& pnp_id)> pnp_disabled;
    std::function<void(const std::string& pnp_id)> pnp_enable;
    std::function<void(const std::string& endpoint_id, bool visible)> set_visibility;
    // Wall clock in seconds since the epoch, for the rows' "time_unix".
    std::function<double()> wall_clock;
};

// The normalised device names of the assigned inputs, from the service program's device rows.
std::set<std::string> wanted_names(const std::filesystem::path& data_dir, const std::vector<Json>& assigned,
                                   std::shared_ptr<const service_ports::ServicePorts> ports = {});

// The present endpoints whose normalised name is wanted, in their order.
std::vector<Endpoint> candidates(const std::vector<Endpoint>& endpoints, const std::set<std::string>& wanted);

// Lists, picks and repairs; the action rows of this pass.
std::vector<Json> fix_endpoints(const std::set<std::string>& wanted, const Ops& ops = {});

}  // namespace orvane::endpoint
