#pragma once
// A recording stand-in for the installer's command execution: every argument vector and environment
// is recorded (detached starts too), answers are scripted per command, and a little state lets later
// answers depend on earlier commands (for example `id -u orvane` failing until `useradd … orvane` ran).
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane/platform/execute.hpp"

namespace orvane::testing {

using orvane::platform::CommandResult;
using orvane::platform::Env;
using orvane::platform::ExecutePtr;

struct Call {
    std::vector<std::string> argv;
    std::optional<Env> env;
    std::optional<std::chrono::milliseconds> timeout;
    bool detached = false;  // a start_detached call
    // How the caller reads its output.
    platform::OutputEncoding encoding = platform::OutputEncoding::console;
    std::string line() const;  // the arguments joined by single blanks
};

class FakeExec;

// One scripted answer. A pattern element "*" matches any one argument; a prefix pattern matches every
// command that starts with it. Among the rules that match, the one added last answers.
class Rule {
public:
    Rule& returns(int code, std::string out = {}, std::string err = {});
    Rule& prints(std::string out);  // keeps the code
    Rule& errors(std::string err);  // standard error; keeps the code
    Rule& respond(std::function<CommandResult(const Call&, FakeExec&)> fn);
    Rule& exits(int code);           // a detached start ends at once with this code (default: keeps running)
    Rule& when(std::string fact);    // only while the fact is set
    Rule& unless(std::string fact);  // only while it is not
    Rule& sets(std::string fact);    // after answering
    Rule& clears(std::string fact);
    Rule& throws(std::function<void()> fn);  // instead of answering

private:
    friend class FakeExec;
    bool matches(const Call& call, const std::set<std::string>& facts) const;

    std::vector<std::string> pattern_;
    bool prefix_ = false;
    int code_ = 0;
    std::string out_, err_;
    std::optional<int> exit_;
    std::function<CommandResult(const Call&, FakeExec&)> respond_;
    std::function<void()> throw_;
    std::vector<std::string> when_, unless_, sets_, clears_;
};

class FakeExec final : public platform::Execute {
public:
    FakeExec() = default;
    FakeExec(const FakeExec&) = delete;
    FakeExec& operator=(const FakeExec&) = delete;

    Rule& on(std::vector<std::string> argv);                 // exactly this command (with "*" wildcards)
    Rule& on_prefix(std::vector<std::string> argv);          // every command starting so
    FakeExec& otherwise(int code, std::string output = {});  // answer of unmatched commands (default 0, "")

    // Account state: `id -u NAME`, `getent passwd|group NAME`, `useradd … NAME`, `groupadd … NAME`,
    // `userdel … NAME`, `groupdel … NAME` answer and change the set of users and groups.
    FakeExec& simulate_accounts(std::set<std::string> users = {}, std::set<std::string> groups = {});

    // The Execute to hand to a backend or Commands; it refers to this object, which must outlive it.
    ExecutePtr execute();
    CommandResult operator()(const std::vector<std::string>& argv, const std::optional<Env>& env = std::nullopt);

    CommandResult run(const platform::Argv& argv, const platform::RunOptions& options = {}) override;
    platform::ProcessId start_detached(const platform::Argv& argv,
                                       const platform::DetachedOptions& options = {}) override;
    std::optional<int> wait_detached(platform::ProcessId pid, std::chrono::milliseconds timeout) override;

    std::vector<Call> calls() const;
    std::vector<std::string> lines() const;  // Call::line() of every call, in order
    // Every call on a line of its own, detached starts marked "&" at the end: for golden comparisons.
    std::string transcript() const;
    bool ran(const std::vector<std::string>& argv) const;  // exact, "*" wildcards
    bool ran_prefix(const std::vector<std::string>& argv) const;
    std::size_t count(const std::vector<std::string>& argv) const;
    void clear_calls();

    void set(const std::string& fact);
    void clear(const std::string& fact);
    bool has(const std::string& fact) const;

private:
    const Rule* answer(const Call& call);

    mutable std::recursive_mutex mu_;
    std::deque<Rule> rules_;  // stable references for the fluent setters
    std::vector<Call> calls_;
    std::set<std::string> facts_;
    int default_code_ = 0;
    std::string default_output_;
    std::vector<std::optional<int>> detached_exits_;  // by process id - FIRST_PID
};

}  // namespace orvane::testing
