/*
 * Lets tests drive code that depends on the service ports without real processes, devices or
 * files. A test sets the public members, passes the set from FakePorts::ports() to the code under
 * test, and afterwards reads what was recorded in the same objects. The answers are canned: apart
 * from a few lookups by name, key or process id, arguments are recorded or ignored and do not
 * shape the result. Nothing here takes a lock, so calls from several threads need ordering by the
 * test.
 */
#pragma once
// Scripted stand-ins for the service program's facilities. Each fake answers from its public members,
// records the calls it gets (one line each, in order) and can be made to throw.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane/config_loader.hpp"
#include "orvane/service_ports/ports.hpp"

namespace orvane::testing {

namespace sp = orvane::service_ports;
using sp::Json;

class FakeProcesses : public sp::Processes {
public:
    // The supervisor's answer; while `control_error` is set the request throws ControlError with it.
    Json control_answer = Json::object();
    // Set from the start, so control requests fail until a test resets it; setting control_answer
    // alone has no effect.
    std::optional<std::string> control_error = "supervisor not reachable";
    std::optional<Json> startup;
    // Looked up by the name passed to process_spec; a test that asks for another process must add
    // it here first.
    std::map<std::string, sp::ProcessSpec> specs = {
        {"supervisor", {"supervisor", "Supervisor", "run/supervisor.pid"}},
        {"capture", {"capture", "Capture", "run/capture.pid"}},
    };
    std::vector<sp::ProcessSpec> children;
    std::set<std::string> disabled;  // keys of children that are not enabled
    std::set<std::int64_t> running;  // process ids that run
    std::optional<Json> pause;
    std::vector<std::string> calls;

    Json control_request(const std::filesystem::path& data_dir, std::string_view method,
                         std::string_view path) override {
        // Recorded before the throw, so a failed request still shows up in calls.
        calls.push_back("control_request " + data_dir.string() + " " + std::string(method) + " " + std::string(path));
        if (control_error) throw sp::ControlError(*control_error);
        return control_answer;
    }
    std::optional<Json> startup_progress(const std::filesystem::path& data_dir) override {
        calls.push_back("startup_progress " + data_dir.string());
        return startup;
    }
    sp::ProcessSpec process_spec(std::string_view name) override {
        calls.push_back("process_spec " + std::string(name));
        // at() throws std::out_of_range for a name without an entry, rather than making up an
        // empty spec.
        return specs.at(std::string(name));
    }
    std::vector<sp::ProcessSpec> supervisor_spawned_processes() override {
        calls.push_back("supervisor_spawned_processes");
        return children;
    }
    // Decided by the spec's key alone, so children are enabled unless listed in disabled. This
    // query leaves no line in calls.
    bool process_enabled(const sp::ProcessSpec& spec) override { return !disabled.count(spec.key); }
    bool is_running(std::int64_t pid) override {
        calls.push_back("is_running " + std::to_string(pid));
        // Process ids not listed in running count as stopped, so by default nothing runs.
        return running.count(pid) > 0;
    }
    std::optional<Json> capture_pause(const std::filesystem::path& folder) override {
        calls.push_back("capture_pause " + folder.string());
        return pause;
    }

    // Counts the recorded calls that begin with `prefix`; rfind from position 0 can match only at
    // the start. The arguments are part of each line, so "is_running 4" also counts "is_running
    // 42", and an empty prefix counts everything.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

class FakeCapture : public sp::Capture {
public:
    std::vector<std::int64_t> active_ids;
    std::vector<Json> audio_devices;
    std::vector<Json> device_rows;
    std::vector<std::string> calls;

    // The configuration is not looked at; active_ids is the answer for any worker.
    std::vector<std::int64_t> read_active_input_ids(const config_loader::WorkerConfig&) override {
        calls.push_back("read_active_input_ids");
        return active_ids;
    }
    std::vector<Json> load_audio_devices(const std::filesystem::path& audio_path) override {
        calls.push_back("load_audio_devices " + audio_path.string());
        return audio_devices;
    }
    std::vector<Json> load_device_rows(const std::filesystem::path& alsa_path,
                                       const std::filesystem::path& audio_path) override {
        // The ALSA path is written first and the audio path second, which a test comparing whole
        // lines must follow.
        calls.push_back("load_device_rows " + alsa_path.string() + " " + audio_path.string());
        return device_rows;
    }
};

// The three reads record the path they were given, so a test can check which folder was combined
// with the fixed file names. Asking for a file name is not recorded.
class FakeTiming : public sp::Timing {
public:
    // Empty at first, so read_params answers that there are no parameters until a test sets some.
    std::optional<sp::TimebaseParams> params;
    Json health = Json::object();
    Json daemon = Json::object();
    Json evaluation = Json{{"warning", false}};
    std::vector<std::string> calls;

    std::filesystem::path timebase_filename() override { return "timebase.json"; }
    std::optional<sp::TimebaseParams> read_params(const std::filesystem::path& path) override {
        calls.push_back("read_params " + path.string());
        return params;
    }
    std::filesystem::path sync_health_filename() override { return "sync_health.json"; }
    Json read_health(const std::filesystem::path& path) override {
        calls.push_back("read_health " + path.string());
        return health;
    }
    std::filesystem::path wall_slew_daemon_filename() override { return "wall_slew_daemon.json"; }
    Json read_daemon(const std::filesystem::path& path) override {
        calls.push_back("read_daemon " + path.string());
        return daemon;
    }
    Json evaluate(const Json& h, const Json& d) override {
        // Both inputs are written out as JSON, so a test can check that what read_health and
        // read_daemon returned was passed on; the answer itself does not depend on them.
        calls.push_back("evaluate " + h.dump() + " " + d.dump());
        return evaluation;
    }
};

// Answers from its members whatever the path and records nothing. By default there are no warnings
// and recording is not stopped.
class FakeStorage : public sp::Storage {
public:
    std::vector<std::string> legacy;
    std::vector<std::string> archive;
    Json guard = Json{{"recording_stopped", false}};

    std::vector<std::string> legacy_beat_warnings(const std::filesystem::path&) override { return legacy; }
    std::vector<std::string> archive_retirement_warnings(const std::filesystem::path&) override { return archive; }
    Json disk_guard_status() override { return guard; }
};

class FakeUsbReset : public sp::UsbReset {
public:
    // The default describes no recent reset, with a JSON null for the last one.
    Json summary = Json{{"recent", false}, {"ok", false}, {"last", nullptr}, {"message", ""}};
    // Answers serve_request; nothing by default.
    std::function<std::optional<Json>(const std::set<std::string>&, const sp::LastRestart&)> serve;
    // Kept as optionals, so a test can tell a call without a time from one with a time.
    std::vector<std::optional<double>> summary_nows;
    std::vector<std::set<std::string>> served;

    Json status_summary(const std::filesystem::path&, std::optional<double> now) override {
        summary_nows.push_back(now);
        return summary;
    }
    std::optional<Json> serve_request(const std::filesystem::path&, const std::set<std::string>& wanted,
                                      const sp::LastRestart& last_restart) override {
        // Stored before the handler runs, so the request is on record even if serve throws.
        served.push_back(wanted);
        // Calling an empty std::function would throw std::bad_function_call, so an unset handler
        // is answered with none.
        return serve ? serve(wanted, last_restart) : std::nullopt;
    }
};

// All five fakes; `ports()` hands them out as one set, leaving out the ones named absent.
struct FakePorts {
    // Shared ownership lets a test keep its hold on a fake, to change answers and read records,
    // while the set from ports() uses the same object.
    std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeTiming> timing = std::make_shared<FakeTiming>();
    std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
    std::shared_ptr<FakeUsbReset> usb_reset = std::make_shared<FakeUsbReset>();

    // Builds a new set on each call around the current pointers. Changes inside a fake show
    // through sets already handed out, but putting another object in a member affects only later
    // calls; a member reset to null goes in as null.
    std::shared_ptr<const sp::ServicePorts> ports() const {
        return std::make_shared<const sp::ServicePorts>(
            sp::ServicePorts{processes, capture, timing, storage, usb_reset});
    }
};

}  // namespace orvane::testing
