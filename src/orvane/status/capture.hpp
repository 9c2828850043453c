#pragma once
// The capture object of the web server's status document: one row per assigned input or input named in
// the capture workers' pid file, whether a live worker serves it, and which inputs count as starting.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "orvane/status/deps.hpp"

namespace orvane::status {

// Grace period in seconds during which an input that is not live yet counts as starting.
inline constexpr double STARTING_GRACE_S = 60.0;

// Input id -> worker process id, from lines of "<input id> <process id> ..."; the last line of an id
// wins; unreadable lines are skipped; a missing or unreadable file gives an empty map.
std::map<std::int64_t, std::int64_t> read_capture_pids(const std::filesystem::path& pid_file);

// Remembers, across status requests, when each input was first seen not live under its current worker.
// One caller at a time.
class InputStarts {
public:
    struct Options {
        // Whether that worker (input id, process id) has served that input.
        std::function<bool(std::int64_t, std::int64_t)> served;
        // Whether the capture set-up is being changed right now.
        std::function<bool()> reconfiguring;
        double grace_s = STARTING_GRACE_S;
        // Seconds of a monotonic clock; default the system's steady clock.
        std::function<double()> clock;
    };

    InputStarts();
    explicit InputStarts(Options options);

    // The ids of the rows that still count as starting, in row order; updates the tracker.
    std::vector<std::int64_t> update(const Json& rows);

    double grace_s() const noexcept { return grace_s_; }

private:
    using Key = std::pair<std::int64_t, std::int64_t>;
    std::function<bool(std::int64_t, std::int64_t)> served_;
    std::function<bool()> reconfiguring_;
    double grace_s_;
    std::function<double()> clock_;
    std::map<Key, double> first_seen_;
    std::set<Key> up_;
};

// Input ids are integers or decimal texts.
using InputIds = std::vector<Json>;
// The number of connections of an input.
using ConnectionCounter = std::function<std::int64_t(std::int64_t input_id)>;

// The capture object: "workers", "workers_alive", "assigned_inputs", "live_inputs", "not_live_inputs",
// "starting_inputs", "inputs".
Json capture_status(const std::filesystem::path& pid_file, const InputIds& assigned,
                    const ConnectionCounter& connections = {}, InputStarts* starts = nullptr,
                    const StatusDeps& deps = {});

namespace detail {

// The assigned ids as integers, without repeats, ascending; an id that is no integer throws.
std::vector<std::int64_t> assigned_list(const InputIds& assigned);

}  // namespace detail

}  // namespace orvane::status
