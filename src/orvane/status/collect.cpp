/*
 * Assembles the status document, preferring the running supervisor's own answer and falling back
 * to what can be learned from outside. The fallback combines the supervisor's pid file, its
 * start-up record and, once it is past start-up, a bounded HTTP request to the web server on the
 * loopback address. collect_status wraps either result and adds the notices. The ports are bound
 * once at the top and passed down, so one document does not mix two installed sets.
 */
#include "orvane/status/collect.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "orvane/status/notices.hpp"
#include "orvane/status/supervisor.hpp"
#include "orvane/status/values.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status {

namespace fs = std::filesystem;
namespace sp = orvane::service_ports;

namespace {

// State shared by the two libcurl callbacks of one request; it must outlive curl_easy_perform,
// which is handed its address.
struct Transfer {
    std::string body;
    bool oversize = false;
    double timeout_s = 3.0;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    curl_off_t last_now = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Tested before appending, so the body never grows past the limit even when the server
    // announces no length.
    if (t->body.size() + n > SERVER_STATUS_MAX_BYTES) {
        t->oversize = true;
        return 0;  // ends the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

// Ends the transfer once no data has arrived for the time-out (after the connection stands).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_now) {
        t->last_now = dlnow;
        t->last_data = now;
        return 0;
    }
    // A non-zero result makes libcurl abort. With a time-out of 3 seconds, a byte count unchanged
    // for 3.1 seconds ends the request, while any change restarts the wait.
    return std::chrono::duration<double>(now - t->last_data).count() > t->timeout_s ? 1 : 0;
}

void global_init() {
    static std::once_flag once;
    // If the start fails, the exception leaves the flag unset, so the next request tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to start");
    });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::optional<Json> fetch_server_status(int port, double timeout_s) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("libcurl could not make a request");
    CURL* c = curl.get();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    // At least 1 ms, because libcurl reads 0 as its default and not as "at once": 0.0004 seconds
    // would otherwise truncate to 0.
    const long timeout_ms = std::max(1L, static_cast<long>(timeout_s * 1000.0));
    Transfer t;
    t.timeout_s = timeout_s;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
#endif
    // Together these two keep proxy settings from the environment from diverting a request meant
    // for this machine.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Redirects are not followed; a 3xx answer then fails the status code test below and counts as
    // no answer.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 0L);
    // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // The per-wait time-out alone lets a byte now and then hold the request open for days.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     std::max(1L, static_cast<long>(timeout_s * SERVER_STATUS_DEADLINE_WAITS * 1000.0)));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(SERVER_STATUS_MAX_BYTES));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "orvane-status");
    t.last_data = std::chrono::steady_clock::now();
    if (curl_easy_perform(c) != CURLE_OK || t.oversize) return std::nullopt;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) return std::nullopt;
    // A successful answer without a body still shows that a server replied, so it gives an empty
    // object, not nothing.
    if (t.body.empty()) return Json::object();
    // Whoever holds the port can answer: a body nested deeper than our records counts as no answer.
    std::optional<Json> doc = json_depth::parse_whole<Json>(t.body);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

namespace detail {

Json collect_status_document(const fs::path& data_dir, int http_port, const StatusDeps& deps) {
    auto ports = ports_of(deps);
    StatusDeps bound = deps;
    bound.ports = ports;
    std::string control_error;
    try {
        // The supervisor's answer is returned as it is. Only ControlError leads to the fallback;
        // other exceptions, such as FacilityMissing, reach the caller.
        return sp::require(ports->processes, "orvane.process.control_api").control_request(data_dir, "GET", "/status");
    } catch (const sp::ControlError& e) {
        control_error = e.what();
    }
    auto& catalog = sp::require(ports->processes, "orvane.process.process_job_catalog");
    const std::int64_t pid = read_pid(data_dir / catalog.process_spec("supervisor").pid_file);
    bool running = pid_alive(pid, bound);
    Json supervisor = Json::object();
    supervisor["running"] = running;
    supervisor["pid"] = pid == 0 ? Json(nullptr) : Json(pid);

    std::optional<Json> record =
        sp::require(ports->processes, "orvane.process.startup_progress").startup_progress(data_dir);
    // The record reaches the document as it is: one nested past the limit counts as none.
    if (record && !depth_within(*record)) record.reset();
    if (record) {
        const Json& rec_pid = member(*record, "pid");
        const std::int64_t rec_id = truth(rec_pid) ? to_integer(rec_pid).value_or(0) : 0;
        // A record names the supervisor that is starting: without a live supervisor in the pid file it
        // counts only while its own process lives, so a crash during start-up does not stay "starting".
        if (running ? rec_id != pid : !pid_alive(rec_id, bound)) record.reset();
    }
    if (record) {
        running = true;
        Json starting = Json::object();
        starting["running"] = true;
        starting["pid"] = member(*record, "pid");
        starting["state"] = member_truth(*record, "blocked") ? "blocked" : "starting";
        // Moved last, since the pid and "blocked" are read from the record above.
        starting["startup"] = std::move(*record);
        supervisor = std::move(starting);
    } else if (running) {
        supervisor["state"] = "running";
    }
    std::optional<Json> server;
    // The record's content may have been moved out above, but the optional still holds a value, so
    // this test still tells a starting supervisor from a running one. The web server is not asked
    // during start-up.
    if (running && !record) {
        server = deps.fetch_server ? deps.fetch_server(http_port, 3.0) : fetch_server_status(http_port);
        // Applied here as well because the fetch function can be supplied by the caller.
        if (server && !depth_within(*server)) server.reset();
    }
    Json doc = supervisor_status(data_dir, std::move(supervisor), std::move(server), bound);
    doc["control_error"] = control_error;
    return doc;
}

}  // namespace detail

Json collect_status(const fs::path& data_dir, int http_port, const StatusDeps& deps) {
    StatusDeps bound = deps;
    // Binding here gives the document and the USB notices the same ports, even if install runs in
    // between.
    bound.ports = detail::ports_of(deps);
    Json doc = detail::collect_status_document(data_dir, http_port, bound);
    Json notices = Json::array();
    for (auto& n : detail::update_notices(data_dir)) notices.push_back(std::move(n));
    for (auto& n : detail::usb_reset_notices(data_dir, std::nullopt, std::nullopt, bound))
        notices.push_back(std::move(n));
    if (!doc.is_object()) {
        // An answer that is no object cannot carry notices: keep it under "answer".
        Json wrapped = Json::object();
        wrapped["status"] = std::string(STATUS_ERROR);
        wrapped["answer"] = std::move(doc);
        doc = std::move(wrapped);
    }
    // Replaces any "notices" member the supervisor's answer already had.
    doc["notices"] = std::move(notices);
    return doc;
}

}  // namespace orvane::status
