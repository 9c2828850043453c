/*
 * Combines the supervisor's own account, one row per spawned child and the web server's document,
 * if there is one, into a single status with warnings. Whether the supervisor runs and how its
 * start-up stands are judged first; only when these leave the matter open do the children, the
 * server and the supervisor's state count. Clock data comes from the server's document, or from
 * the data folder without one. Throughout, 0 stands for no process id.
 */
#include "orvane/status/supervisor.hpp"

#include <limits>
#include <string>

#include "orvane/file_read.hpp"
#include "orvane/status/clock_sync.hpp"
#include "orvane/status/values.hpp"
#include "orvane/status/version.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status {

namespace fs = std::filesystem;
namespace sp = orvane::service_ports;
namespace tf = orvane::text_forms;

std::int64_t read_pid(const fs::path& path) {
    // A pid file is a number and a line break; anything much larger is not one. Pid files lie in the
    // group-writable data folder: a link, FIFO or device reads as none.
    auto bytes = file_read::read_regular(path, PID_FILE_LIMIT);
    if (!bytes || !tf::is_valid_utf8(*bytes)) return 0;
    // The view points into bytes, which must stay alive until the number has been parsed.
    const auto text = tf::strip_view(*bytes);
    // Plain decimal digits with an optional sign only; no underscores.
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Catches both empty text, where i and the size are 0, and a lone sign, where both are 1.
    if (i == text.size()) return 0;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return 0;
    int overflow = 0;
    auto n = tf::parse_int(text, &overflow);
    if (!n || overflow != 0) return 0;
    return *n;
}

namespace detail {

bool pid_alive(std::int64_t pid, const StatusDeps& deps) {
    if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return false;
    auto ports = ports_of(deps);
    return sp::require(ports->processes, "orvane.process.process_utils").is_running(pid);
}

}  // namespace detail

Json children_status(const fs::path& data_dir, const StatusDeps& deps) {
    auto ports = detail::ports_of(deps);
    auto& catalog = sp::require(ports->processes, "orvane.process.process_job_catalog");
    Json rows = Json::array();
    for (const auto& spec : catalog.supervisor_spawned_processes()) {
        const std::int64_t pid = read_pid(data_dir / spec.pid_file);
        Json row = Json::object();
        row["key"] = spec.key;
        row["title"] = spec.title;
        row["enabled"] = catalog.process_enabled(spec);
        // Only 0 becomes null. A negative number such as -5 is shown as it was read, and pid_alive
        // then reports it as not alive.
        row["pid"] = pid == 0 ? Json(nullptr) : Json(pid);
        row["alive"] = detail::pid_alive(pid, deps);
        rows.push_back(std::move(row));
    }
    return rows;
}

Json supervisor_status(const fs::path& data_dir, Json supervisor, std::optional<Json> server, const StatusDeps& deps) {
    Json children = children_status(data_dir, deps);
    const std::string state = member_truth(supervisor, "state") ? text_of(supervisor["state"]) : std::string();
    const Json& startup = member(supervisor, "startup");
    std::vector<std::string> warnings;
    std::string status;

    // The order of the branches is their precedence: not running beats a blocked start-up, which
    // beats one still under way. In these three, neither the children nor the server add warnings.
    if (!member_truth(supervisor, "running")) {
        status = STATUS_STOPPED;
    } else if (truth(startup) && member_truth(startup, "blocked")) {
        status = STATUS_ERROR;
        warnings.push_back(text_of(startup["blocked"]));
    } else if (truth(startup)) {
        status = STATUS_WARNING;
    } else {
        for (const auto& row : children) {
            if (member_truth(row, "enabled") && !member_truth(row, "alive"))
                warnings.push_back(
                    text::t("service_status.warning.child_not_running", {{"name", text_of(row["key"])}}));
        }
        if (!server) {
            warnings.push_back(text::t("service_status.warning.server_not_answering"));
        } else if (member_truth(*server, "warnings")) {
            for (const auto& w : (*server)["warnings"]) warnings.push_back(text_of(w));
        }
        // The server is down when it gave no document or when its child row is not alive, whatever
        // that row's enabled flag says.
        bool down = !server;
        for (const auto& row : children) {
            if (member(row, "key") == "server" && !member_truth(row, "alive")) down = true;
        }
        const Json& job = member(supervisor, "job");
        if (state == "maintenance") {
            status = STATUS_PAUSED;
            const std::string tool = member_truth(job, "tool") ? text_of(job["tool"])
                                                               : text::t("service_status.warning.maintenance_any_job");
            // The assign drops the warnings collected so far, so stopped children and a silent
            // server are not reported during maintenance; clock warnings may still follow below.
            warnings.assign({text::t("service_status.warning.maintenance", {{"tool", tool}})});
        } else if (state == "starting" || state == "stopping") {
            status = STATUS_WARNING;
        } else if (down) {
            status = STATUS_ERROR;
        } else if (state == "paused") {
            status = STATUS_PAUSED;
        } else {
            // Reached only with a server document, since without one down is true. Clock warnings
            // are added below only without a document, so they cannot end up beside an ok status
            // chosen here.
            status = warnings.empty() ? STATUS_OK : STATUS_WARNING;
        }
    }

    Json timebase, sync;
    if (server) {
        timebase = member(*server, "timebase");
        sync = member(*server, "sync");
    } else {
        Json clock = clock_sync_status(data_dir, deps);
        timebase = clock["timebase"];
        sync = clock["sync"];
        // The server's own warnings already include the clock texts, so they are added only when
        // its document is absent. The startup reference may point into supervisor, so this test
        // must come before supervisor is moved.
        if (status != STATUS_STOPPED && !truth(startup)) {
            for (auto& w : detail::clock_sync_warnings(clock)) warnings.push_back(std::move(w));
        }
    }

    Json doc = Json::object();
    doc["status"] = status;
    doc["supervisor"] = std::move(supervisor);
    doc["children"] = std::move(children);
    doc["server"] = server ? std::move(*server) : Json(nullptr);
    doc["timebase"] = std::move(timebase);
    doc["sync"] = std::move(sync);
    doc["version"] = version_info();
    doc["warnings"] = warnings;
    return doc;
}

}  // namespace orvane::status
