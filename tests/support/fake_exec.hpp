#pragma once
// A recording stand-in for the installer's command execution: every argument vector and environment
// is recorded, answers are scripted per command, and a little state lets later answers depend on
// earlier commands (for example `id -u orvane` failing until `useradd … orvane` ran).
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane/install/routine/commands.hpp"

namespace orvane::testing {

using orvane::install::routine::Env;
using orvane::install::routine::ExecResult;
using orvane::install::routine::Execute;

struct Call {
    std::vector<std::string> argv;
    std::optional<Env> env;
    std::string line() const;  // the arguments joined by single blanks
};

class FakeExec;

// One scripted answer. A pattern element "*" matches any one argument; a prefix pattern matches every
// command that starts with it. Among the rules that match, the one added last answers.
class Rule {
public:
    Rule& returns(int code, std::string output = {});
    Rule& prints(std::string output);  // keeps the code
    Rule& respond(std::function<ExecResult(const Call&, FakeExec&)> fn);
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
    std::string output_;
    std::function<ExecResult(const Call&, FakeExec&)> respond_;
    std::function<void()> throw_;
    std::vector<std::string> when_, unless_, sets_, clears_;
};

class FakeExec {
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

    // The Execute to hand to a backend or Commands; it refers to this object.
    Execute execute();
    ExecResult operator()(const std::vector<std::string>& argv, const std::optional<Env>& env);

    std::vector<Call> calls() const;
    std::vector<std::string> lines() const;                // Call::line() of every call, in order
    bool ran(const std::vector<std::string>& argv) const;  // exact, "*" wildcards
    bool ran_prefix(const std::vector<std::string>& argv) const;
    std::size_t count(const std::vector<std::string>& argv) const;
    void clear_calls();

    void set(const std::string& fact);
    void clear(const std::string& fact);
    bool has(const std::string& fact) const;

private:
    mutable std::recursive_mutex mu_;
    std::deque<Rule> rules_;  // stable references for the fluent setters
    std::vector<Call> calls_;
    std::set<std::string> facts_;
    int default_code_ = 0;
    std::string default_output_;
};

}  // namespace orvane::testing
