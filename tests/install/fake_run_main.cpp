// A test program: the installer's own entry and top-level flow, with its signal handling, over a fake
// backend whose plan steps only echo a command. The tests run it as a child process to see what a closed
// output pipe or a signal does to a whole run.
//
// Environment: FAKE_RUN_STEPS (number of steps, default 3), FAKE_RUN_PAUSE_MS (a pause after each step's
// command), FAKE_RUN_SLOW_STEP (1-based step that waits up to 30 s for a signal), FAKE_RUN_MARK (a file
// made when the slow step starts).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "orvane/errors.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/interruption.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_exec.hpp"

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    orvane::interruption::install_handlers();
    namespace im = orvane::install::installer_main;
    using orvane::install::routine::Steps;
    using orvane::install::routine::rollback::Plan;

    orvane::testing::FakeExec fake;
    orvane::testing::FakeBackend backend(fake.execute());
    const int n = env_int("FAKE_RUN_STEPS", 3);
    const int slow = env_int("FAKE_RUN_SLOW_STEP", 0);
    const int pause_ms = env_int("FAKE_RUN_PAUSE_MS", 0);
    const char* mark = std::getenv("FAKE_RUN_MARK");
    backend.make_plan = [&](const orvane::install::Answers&) {
        Steps steps;
        for (int i = 1; i <= n; ++i) {
            const std::string title = "Step " + std::to_string(i);
            steps.push_back({title, title, [&, i, title] {
                                 backend.cmd.run({"step", title});
                                 std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                                 if (i != slow) return;
                                 if (mark) ::close(::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                                 for (int w = 0; w < 3000 && !orvane::interruption::pending(); ++w)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             }});
        }
        return steps;
    };
    backend.make_undo = [&](const orvane::install::Answers&) {
        Plan plan;
        for (int i = 1; i <= n; ++i) {
            const std::string title = "Step " + std::to_string(i);
            plan.add(title, [&backend, title] { backend.log().info("undid " + title); });
        }
        return std::optional<Plan>(std::move(plan));
    };

    im::MainDeps deps;
    deps.backend = &backend;
    deps.is_elevated = [] { return true; };
    deps.tidy = [](orvane::install::routine::Log&, orvane::install::routine::Backend&) {};
    // The machine-wide lock in a folder of this run's own.
    char lock_dir[] = "/tmp/fake-run-lock-XXXXXX";
    if (!::mkdtemp(lock_dir)) return 99;
    deps.lock_dir = std::filesystem::path(lock_dir);
    struct RemoveLockDir {
        const char* dir;
        ~RemoveLockDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove_lock_dir{lock_dir};
    deps.find_payload = [] { return std::optional<std::filesystem::path>(); };
    deps.find_payload_archive = [] { return std::optional<std::filesystem::path>(); };
    deps.usage = [](const std::string&) { return orvane::install::space::DiskUsage{1ull << 50, 0, 1ull << 50}; };
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return im::main(args, deps);
    } catch (const orvane::Interrupted& e) {
        std::cerr << "fake-run: interrupted (" << e.reason << ")" << std::endl;
        return 128 + e.signal;
    }
}
