/*
 * Turns the workers' pid file and the assigned input ids into one row per input, and the rows into
 * the lists and totals of the capture object. capture_status merges the ids of both sources and
 * tests each worker process once. It then hands the rows to InputStarts, whose memory of earlier
 * requests decides which assigned inputs that are not live still count as starting. That memory is
 * keyed by input and worker pid together, so a replaced worker begins with a clean record.
 */
#include "orvane/status/capture.hpp"

#include <algorithm>
#include <chrono>

#include "orvane/file_read.hpp"
#include "orvane/status/supervisor.hpp"
#include "orvane/status/values.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status {

namespace fs = std::filesystem;
namespace tf = orvane::text_forms;

namespace {

std::optional<std::int64_t> int_field(const std::string& field) {
    int overflow = 0;
    auto n = tf::parse_int(field, &overflow);
    // A number that overflows is treated like text that is no number, so its line is skipped
    // instead of being stored under a wrong id.
    if (!n || overflow != 0) return std::nullopt;
    return *n;
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::map<std::int64_t, std::int64_t> read_capture_pids(const fs::path& pid_file) {
    std::map<std::int64_t, std::int64_t> out;
    // Written by the capture workers into the group-writable data folder: a link, FIFO, device or
    // oversize file reads as no workers.
    auto bytes = file_read::read_regular(pid_file, file_read::RECORD_LIMIT);
    if (!bytes) return out;
    // Undecodable bytes spoil only the lines that hold them.
    const std::string text = tf::decode_utf8_replace(*bytes);
    for (const auto& line : tf::splitlines(text)) {
        auto fields = tf::split_space(line);
        if (fields.size() < 2) continue;
        auto input = int_field(fields[0]);
        auto pid = int_field(fields[1]);
        if (!input || !pid) continue;
        out[*input] = *pid;
    }
    return out;
}

InputStarts::InputStarts() : InputStarts(Options{}) {}

InputStarts::InputStarts(Options options)
    : served_(std::move(options.served)),
      reconfiguring_(std::move(options.reconfiguring)),
      grace_s_(options.grace_s),
      clock_(options.clock ? std::move(options.clock) : std::function<double()>(steady_seconds)) {}

std::vector<std::int64_t> InputStarts::update(const Json& rows) {
    const double now = clock_();
    const bool busy = reconfiguring_ && reconfiguring_();
    std::set<Key> seen;
    std::vector<std::int64_t> result;
    for (const auto& row : rows) {
        if (!truth(row.at("assigned"))) continue;
        const std::int64_t input = require_integer(row.at("input_id"));
        const Json& pid_v = row.at("worker_pid");
        // No worker becomes pid 0, a key of its own: when a worker appears later the key changes
        // and the grace period begins again.
        const std::int64_t pid = truth(pid_v) ? require_integer(pid_v) : 0;
        const Key key{input, pid};
        seen.insert(key);
        const bool live = truth(row.at("live"));
        // Once a worker has been live or has served the input, its key stays in up_, so a later
        // drop is not taken for a start.
        if (live || (pid != 0 && served_ && served_(input, pid))) up_.insert(key);
        if (live) continue;
        // try_emplace keeps the time already stored, so repeated requests do not extend the grace
        // period. First seen at 100 with a grace of 60, the input is starting at 159 and no longer
        // at 160.
        auto [it, fresh] = first_seen_.try_emplace(key, now);
        const double first = it->second;
        const bool failed = pid != 0 && !truth(row.at("worker_alive"));
        // A reconfiguration overrides the other tests. Otherwise a worker that was up before, or
        // whose process is dead, ends the starting state at once, without waiting for the grace
        // period.
        if (busy || (!up_.count(key) && !failed && now - first < grace_s_)) result.push_back(input);
    }
    // Keys missing from this request are forgotten, which keeps both containers from growing with
    // every new pid and gives an input that returns a fresh grace period.
    std::erase_if(first_seen_, [&](const auto& kv) { return !seen.count(kv.first); });
    std::erase_if(up_, [&](const Key& k) { return !seen.count(k); });
    return result;
}

namespace detail {

std::vector<std::int64_t> assigned_list(const InputIds& assigned) {
    std::vector<std::int64_t> out;
    out.reserve(assigned.size());
    for (const auto& id : assigned) out.push_back(require_integer(id));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace detail

Json capture_status(const fs::path& pid_file, const InputIds& assigned, const ConnectionCounter& connections,
                    InputStarts* starts, const StatusDeps& deps) {
    const auto map = read_capture_pids(pid_file);
    const auto assigned_ids = detail::assigned_list(assigned);
    std::set<std::int64_t> ids(assigned_ids.begin(), assigned_ids.end());
    for (const auto& [input, pid] : map) ids.insert(input);

    std::map<std::int64_t, bool> alive_cache;
    Json rows = Json::array();
    for (const std::int64_t input : ids) {
        auto found = map.find(input);
        const std::int64_t pid = found == map.end() ? 0 : found->second;
        // Inputs sharing a worker share one test, so their rows agree and the worker is counted
        // once in the totals.
        if (pid != 0 && !alive_cache.count(pid)) alive_cache[pid] = detail::pid_alive(pid, deps);
        const bool worker_alive = pid != 0 && alive_cache[pid];
        Json row = Json::object();
        row["input_id"] = input;
        // The binary search relies on assigned_list returning the ids sorted.
        row["assigned"] = std::binary_search(assigned_ids.begin(), assigned_ids.end(), input);
        row["worker_pid"] = pid == 0 ? Json(nullptr) : Json(pid);
        row["worker_alive"] = worker_alive;
        bool live = worker_alive;
        if (connections) {
            const bool connected = connections(input) > 0;
            row["ipc_connected"] = connected;
            // Without a connection counter a living worker is enough to be live; with one, the
            // input needs a connection as well.
            live = live && connected;
        }
        row["live"] = live;
        rows.push_back(std::move(row));
    }

    Json not_live = Json::array(), live_ids = Json::array();
    for (const auto& row : rows) {
        if (row["live"].get<bool>()) live_ids.push_back(row["input_id"]);
        if (row["assigned"].get<bool>() && !row["live"].get<bool>()) not_live.push_back(row["input_id"]);
    }
    std::vector<std::int64_t> starting;
    // update reads the assigned, worker and live members, so it must run after the rows are built
    // and before "starting" is filled in.
    if (starts) starting = starts->update(rows);
    for (auto& row : rows) {
        const auto id = row["input_id"].get<std::int64_t>();
        row["starting"] = std::find(starting.begin(), starting.end(), id) != starting.end();
    }

    Json workers = Json::array();
    int alive_count = 0;
    for (const auto& [pid, alive] : alive_cache) {
        workers.push_back(pid);
        alive_count += alive ? 1 : 0;
    }
    Json out = Json::object();
    out["workers"] = std::move(workers);
    out["workers_alive"] = alive_count;
    out["assigned_inputs"] = assigned_ids;
    out["live_inputs"] = std::move(live_ids);
    out["not_live_inputs"] = std::move(not_live);
    out["starting_inputs"] = starting;
    out["inputs"] = std::move(rows);
    return out;
}

}  // namespace orvane::status
