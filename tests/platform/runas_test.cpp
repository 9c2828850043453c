/*
 * Checks the order in which run_as_admin starts a program, waits, asks for the exit code and
 * closes the handle, with a fake in place of the Win32 calls. Each table row sets up one result on
 * a fresh fake, outcome turns the return value or exception into text, and both that text and the
 * recorded calls are compared. A handle that was obtained must be closed once however the later
 * steps end.
 */
#include "orvane/platform/runas.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvane::platform {
namespace {

// Scripted Win32 answers; records the calls in order.
class FakeRunasCalls : public RunasCalls {
public:
    std::uint32_t start_error = 0;  // non-zero: ShellExecuteExW fails with it
    std::uint32_t wait_error = 0;
    bool wait_throws = false;
    std::uint32_t query_error = 0;
    std::uint32_t code = 0;
    std::vector<std::string> calls;
    std::string file, params, folder;

    // Records the call before deciding its result, so failed starts appear in the list too.
    Handle shell_execute(const std::string& f, const std::string& p, const std::string& d,
                         std::uint32_t& error) override {
        calls.push_back("start");
        file = f, params = p, folder = d;
        if (start_error) {
            error = start_error;
            return nullptr;
        }
        // The fake's own address serves as the handle: it is not null, and the later calls can
        // check that they got the same one back.
        return this;
    }
    bool wait(Handle h, std::uint32_t& error) override {
        EXPECT_EQ(h, this);
        calls.push_back("wait");
        if (wait_throws) throw std::runtime_error("interrupted");
        // The error is written only on failure, so code that reads it after a success would see no
        // value from here.
        if (wait_error) error = wait_error;
        return wait_error == 0;
    }
    bool exit_code(Handle h, std::uint32_t& c, std::uint32_t& error) override {
        EXPECT_EQ(h, this);
        calls.push_back("exit code");
        if (query_error) {
            error = query_error;
            return false;
        }
        c = code;
        return true;
    }
    void close(Handle h) override {
        EXPECT_EQ(h, this);
        calls.push_back("close");
    }
};

// The Windows error a run ends with, or its exit code as text.
std::string outcome(FakeRunasCalls& f) {
    // system_error derives from runtime_error, so it has to be caught first; otherwise the error
    // number would be lost.
    try {
        return std::to_string(run_as_admin(f, "C:\\o\\setup.exe", "--x", "C:\\o"));
    } catch (const std::system_error& e) {
        return "error " + std::to_string(e.code().value());
    } catch (const std::runtime_error& e) {
        return std::string("thrown: ") + e.what();
    }
}

TEST(RunAsAdmin, Table) {
    using Calls = std::vector<std::string>;
    struct Row {
        const char* name;
        // Applied to the fake before the run; whatever it leaves alone keeps the defaults, meaning
        // success with exit code 0.
        std::function<void(FakeRunasCalls&)> setup;
        std::string want;
        Calls calls;
    } rows[] = {
        {"exit code 3", [](FakeRunasCalls& f) { f.code = 3; }, "3", {"start", "wait", "exit code", "close"}},
        {"all 32 bits of the code",
         [](FakeRunasCalls& f) { f.code = 0xFFFFFFFFu; },
         "4294967295",
         {"start", "wait", "exit code", "close"}},
        {"declined prompt: nothing to close",
         [](FakeRunasCalls& f) { f.start_error = ERROR_RUNAS_CANCELLED; },
         "error 1223",
         {"start"}},
        {"file not found", [](FakeRunasCalls& f) { f.start_error = 2; }, "error 2", {"start"}},
        {"failed wait is no exit code 0",
         [](FakeRunasCalls& f) { f.wait_error = 6; },
         "error 6",
         {"start", "wait", "close"}},
        {"failed query is no exit code 0",
         [](FakeRunasCalls& f) { f.query_error = 5; },
         "error 5",
         {"start", "wait", "exit code", "close"}},
        {"a wait that throws still closes once",
         [](FakeRunasCalls& f) { f.wait_throws = true; },
         "thrown: interrupted",
         {"start", "wait", "close"}},
    };
    for (const auto& r : rows) {
        FakeRunasCalls f;
        r.setup(f);
        // This makes the run, so it has to come before the look at f.calls.
        EXPECT_EQ(outcome(f), r.want) << r.name;
        EXPECT_EQ(f.calls, r.calls) << r.name;
    }
}

TEST(RunAsAdmin, PassesFileParametersAndFolderUnchanged) {
    FakeRunasCalls f;
    // The blanks and quotes would reveal any requoting on the way to the start call.
    run_as_admin(f, "C:\\Program Files\\o.exe", "--log \"C:\\a b\"", "C:\\Program Files");
    EXPECT_EQ(f.file, "C:\\Program Files\\o.exe");
    EXPECT_EQ(f.params, "--log \"C:\\a b\"");
    EXPECT_EQ(f.folder, "C:\\Program Files");
}

TEST(RunAsAdmin, NoRealCallsOffWindows) { EXPECT_EQ(system_runas_calls(), nullptr); }

}  // namespace
}  // namespace orvane::platform
