#pragma once
// The installer's entry in the order it runs, each stage on its own: `main` is the list of them. A stage that
// ends the run gives its exit code; otherwise what the next stages need.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/installer_main/payload.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/single_run.hpp"

namespace orvane::install::installer_main::detail {

// What the command line and the answers file ask for.
struct Invocation {
    std::vector<std::string> raw;  // the arguments as given, the hidden re-run marker included
    bool headless = false;
    bool dry_run = false;
    std::optional<std::string> log_file;
    Answers answers;
};

// Release actions, run last in, first out when the run leaves the scope, by a return or by an error.
class ReleaseScope {
public:
    ReleaseScope() = default;
    ReleaseScope(const ReleaseScope&) = delete;
    ReleaseScope& operator=(const ReleaseScope&) = delete;
    ~ReleaseScope() {
        while (!actions_.empty()) {
            auto action = std::move(actions_.back());
            actions_.pop_back();
            try {
                action();
            } catch (...) {
                // A failing release must not hide the run's own result or error.
            }
        }
    }
    void push(std::function<void()> action) { actions_.push_back(std::move(action)); }

private:
    std::vector<std::function<void()>> actions_;
};

// What a run holds until it ends: the scope comes last, so its release actions run while what they
// release still exists.
struct RunHold {
    std::optional<routine::install_umask> umask;
    std::unique_ptr<UnpackedPayload> eager;
    std::unique_ptr<LazyPayload> lazy;
    ReleaseScope scope;
};

// Where the payload is: an unpacked folder, or an archive to unpack; `needed` is false for an uninstall and
// for a payload folder the answers name.
struct PayloadPlace {
    bool needed = true;
    std::optional<std::filesystem::path> folder;
    std::optional<std::filesystem::path> archive;
};

// 1. The command line, then the answers file under the options; a headless run's answers validated.
std::variant<int, Invocation> read_invocation(const std::vector<std::string>& raw, std::ostream& out,
                                              std::ostream& err);
// 2. This copy of the installer, when an install keeps it, starts only while root alone can change it.
std::optional<int> refuse_untrusted_kept_installer(const Invocation& inv, const MainDeps& deps, std::ostream& err);
// 3. The wizard needs a display.
std::optional<int> require_display(const Invocation& inv, const MainDeps& deps, std::ostream& err);
// 4. An unelevated run that changes the system re-runs itself elevated and ends with the re-run's code.
std::optional<int> rerun_elevated(const Invocation& inv, const MainDeps& deps, bool elevated, std::ostream& err);
// 5. Root's temporary folder; a warning when it had to be changed.
std::optional<std::string> settle_temporary_folder(bool elevated);
// 6. The log asked for, the backend that logs into it, and where the log went when not where asked.
std::optional<std::filesystem::path> log_path_of(const Invocation& inv);
routine::Backend& prepare_backend(const Invocation& inv, const MainDeps& deps, bool elevated, routine::Log& log,
                                  std::unique_ptr<routine::Backend>& owned);
void report_log_place(const routine::Log& log, const std::optional<std::filesystem::path>& asked, std::ostream& err);
// 7. The machine-wide run lock (none on a dry run, or where the lock file cannot be had and no named lock
// is needed).
std::variant<int, std::optional<single_run::RunLock>> take_run_lock(const Invocation& inv, const MainDeps& deps,
                                                                    routine::Log& log);
// 8. The install's umask and the tidy-up of earlier runs' leftovers (not on a dry run).
void tidy_up(const Invocation& inv, const MainDeps& deps, routine::Log& log, routine::Backend& backend, RunHold& hold);
// 9. The payload: found, then unpacked (beside the wizard, or before the run).
std::variant<int, PayloadPlace> find_payload_place(const Invocation& inv, const MainDeps& deps, routine::Log& log);
bool unpacks_beside_the_wizard(const Invocation& inv, const MainDeps& deps, const PayloadPlace& place);
int run_wizard_while_unpacking(const Invocation& inv, const MainDeps& deps, const std::filesystem::path& archive,
                               routine::Backend& backend, routine::Log& log, RunHold& hold);
std::variant<int, std::filesystem::path> unpack_payload(const Invocation& inv, const MainDeps& deps,
                                                        const std::filesystem::path& archive, routine::Backend& backend,
                                                        routine::Log& log, RunHold& hold);
// 10. The run: the plan executor (headless or dry) or the wizard.
int run_plan_or_wizard(const Invocation& inv, const MainDeps& deps, routine::Backend& backend, routine::Log& log);
// 9 and 10 together, as `main` calls them.
int payload_and_run(Invocation& inv, const MainDeps& deps, routine::Backend& backend, routine::Log& log, RunHold& hold);

}  // namespace orvane::install::installer_main::detail
