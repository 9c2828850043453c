/*
 * Answers commands from scripted rules instead of running them. Both run and start_detached record
 * the call, let answer pick a rule, and then apply the rule's fact changes, which decide what
 * later commands match. Rules, calls and facts are guarded by one mutex; it must be recursive,
 * because a responder runs while run holds it and calls back into has, set and clear. The account
 * simulation is built from the same rules and facts.
 */
#include "support/fake_exec.hpp"

#include <algorithm>

namespace orvane::testing {

namespace {

bool element_matches(const std::string& pattern, const std::string& arg) { return pattern == "*" || pattern == arg; }

// The size test also keeps argv[i] in range. With {"id", "-u", "*"} as an exact pattern, "id -u
// orvane" matches, but "id -u" does not, since "*" stands for one argument that must be present.
bool argv_matches(const std::vector<std::string>& pattern, bool prefix, const std::vector<std::string>& argv) {
    if (prefix ? argv.size() < pattern.size() : argv.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (!element_matches(pattern[i], argv[i])) return false;
    }
    return true;
}

bool contains(const std::set<std::string>& s, const std::string& x) { return s.count(x) != 0; }

}  // namespace

// Nothing is quoted, so {"a b"} and {"a", "b"} give the same line; compare argv itself where that
// matters.
std::string Call::line() const {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Replaces code, output and error text together, so a prints or errors made earlier in the chain
// is lost unless it is repeated here.
Rule& Rule::returns(int code, std::string out, std::string err) {
    code_ = code;
    out_ = std::move(out);
    err_ = std::move(err);
    return *this;
}
Rule& Rule::prints(std::string out) {
    out_ = std::move(out);
    return *this;
}
Rule& Rule::errors(std::string err) {
    err_ = std::move(err);
    return *this;
}
// Takes precedence over returns, prints and errors in run; a detached start does not call it.
Rule& Rule::respond(std::function<CommandResult(const Call&, FakeExec&)> fn) {
    respond_ = std::move(fn);
    return *this;
}
Rule& Rule::exits(int code) {
    exit_ = code;
    return *this;
}
// Conditions add up: a rule with several facts needs them all set.
Rule& Rule::when(std::string fact) {
    when_.push_back(std::move(fact));
    return *this;
}
Rule& Rule::unless(std::string fact) {
    unless_.push_back(std::move(fact));
    return *this;
}
Rule& Rule::sets(std::string fact) {
    sets_.push_back(std::move(fact));
    return *this;
}
Rule& Rule::clears(std::string fact) {
    clears_.push_back(std::move(fact));
    return *this;
}
// Called by answer once the call is recorded. An exception leaves before any fact changes; if fn
// returns normally, the rule goes on to answer as usual.
Rule& Rule::throws(std::function<void()> fn) {
    throw_ = std::move(fn);
    return *this;
}

bool Rule::matches(const Call& call, const std::set<std::string>& facts) const {
    if (!argv_matches(pattern_, prefix_, call.argv)) return false;
    for (const auto& f : when_) {
        if (!contains(facts, f)) return false;
    }
    for (const auto& f : unless_) {
        if (contains(facts, f)) return false;
    }
    return true;
}

// The lock covers adding the rule, not the setters chained on the returned reference, so finish
// scripting before commands run on another thread. With no setter the rule answers 0 and no
// output.
Rule& FakeExec::on(std::vector<std::string> argv) {
    std::lock_guard lock(mu_);
    Rule& r = rules_.emplace_back();
    r.pattern_ = std::move(argv);
    return r;
}

Rule& FakeExec::on_prefix(std::vector<std::string> argv) {
    Rule& r = on(std::move(argv));
    r.prefix_ = true;
    return r;
}

FakeExec& FakeExec::otherwise(int code, std::string output) {
    std::lock_guard lock(mu_);
    default_code_ = code;
    default_output_ = std::move(output);
    return *this;
}

// Accounts are kept as facts such as "user:orvane" and "group:orvane". As later rules win, rules
// added after this call can override a tool's answer, while earlier ones for the same commands are
// hidden by it.
FakeExec& FakeExec::simulate_accounts(std::set<std::string> users, std::set<std::string> groups) {
    {
        std::lock_guard lock(mu_);
        for (const auto& u : users) facts_.insert("user:" + u);
        for (const auto& g : groups) facts_.insert("group:" + g);
    }
    // The account name is the last argument of each tool.
    auto last = [](const Call& c) { return c.argv.empty() ? std::string() : c.argv.back(); };
    on({"id", "-u", "*"}).respond([](const Call& c, FakeExec& f) -> CommandResult {
        const std::string& name = c.argv[2];
        if (!f.has("user:" + name)) return {1, "id: '" + name + "': no such user\n"};
        // Gives an id from 900 to 998 that stays the same for a name throughout the run.
        return {0, std::to_string(900 + std::hash<std::string>{}(name) % 99) + "\n"};
    });
    for (const char* db : {"passwd", "group"}) {
        const std::string kind = std::string(db) == "passwd" ? "user:" : "group:";
        on({"getent", db, "*"}).respond([kind](const Call& c, FakeExec& f) -> CommandResult {
            const std::string& name = c.argv[2];
            if (!f.has(kind + name)) return {2, ""};
            return {0, name + ":x:990:990::/nonexistent:/usr/sbin/nologin\n"};
        });
    }
    // The returned responder outlives this function, so it holds copies of last and kind. After
    // "useradd --system orvane" the fact "user:orvane" is set, and "id -u orvane" then succeeds; a
    // second useradd gets 9 and changes nothing.
    auto adder = [last](std::string kind) {
        return [last, kind](const Call& c, FakeExec& f) -> CommandResult {
            const std::string name = last(c);
            if (f.has(kind + name)) return {9, "'" + name + "' already exists\n"};
            f.set(kind + name);
            return {0, ""};
        };
    };
    auto remover = [last](std::string kind) {
        return [last, kind](const Call& c, FakeExec& f) -> CommandResult {
            const std::string name = last(c);
            if (!f.has(kind + name)) return {6, "'" + name + "' does not exist\n"};
            f.clear(kind + name);
            return {0, ""};
        };
    };
    // Prefix rules, because the options between the tool and the account name vary.
    on_prefix({"useradd"}).respond(adder("user:"));
    on_prefix({"groupadd"}).respond(adder("group:"));
    on_prefix({"userdel"}).respond(remover("user:"));
    on_prefix({"groupdel"}).respond(remover("group:"));
    return *this;
}

ExecutePtr FakeExec::execute() {
    // Shares no ownership: the fake lives in the test, the pointer in the code under test.
    return ExecutePtr(std::shared_ptr<void>(), static_cast<platform::Execute*>(this));
}

CommandResult FakeExec::operator()(const std::vector<std::string>& argv, const std::optional<Env>& env) {
    platform::RunOptions options;
    options.env = env;
    return run(argv, options);
}

// The caller must hold mu_. Recording comes first, so unmatched and throwing commands show up in
// the calls too. The search runs backwards to let the newest matching rule win, and the pointer
// stays valid if a responder adds rules, as a deque does not move its elements when it grows at
// the end.
const Rule* FakeExec::answer(const Call& call) {
    calls_.push_back(call);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (!it->matches(call, facts_)) continue;
        if (it->throw_) it->throw_();
        return &*it;
    }
    return nullptr;
}

CommandResult FakeExec::run(const platform::Argv& argv, const platform::RunOptions& options) {
    std::lock_guard lock(mu_);
    Call call{argv, options.env, options.timeout, false, options.encoding};
    const Rule* rule = answer(call);
    if (!rule) return {default_code_, default_output_, {}};
    CommandResult r = rule->respond_ ? rule->respond_(call, *this) : CommandResult{rule->code_, rule->out_, rule->err_};
    // Facts change after the responder has run, so it sees the state from before the command. A
    // fact named in both lists ends up cleared.
    for (const auto& f : rule->sets_) facts_.insert(f);
    for (const auto& f : rule->clears_) facts_.erase(f);
    return r;
}

namespace {
constexpr platform::ProcessId FIRST_PID = 4000;
}

// Uses the rule's facts and exit code; its scripted output and responder play no part here.
platform::ProcessId FakeExec::start_detached(const platform::Argv& argv, const platform::DetachedOptions& options) {
    std::lock_guard lock(mu_);
    Call call{argv, options.env, std::nullopt, true};
    const Rule* rule = answer(call);
    if (rule) {
        for (const auto& f : rule->sets_) facts_.insert(f);
        for (const auto& f : rule->clears_) facts_.erase(f);
    }
    // Unmatched starts get an entry as well, which keeps ids and indexes in step: the first start
    // makes the size 1 and returns 4000 + 1 - 1 = 4000.
    detached_exits_.push_back(rule ? rule->exit_ : std::nullopt);
    return FIRST_PID + static_cast<platform::ProcessId>(detached_exits_.size()) - 1;
}

// Returns at once whatever the timeout. No value means either a process that keeps running or an
// id that was not handed out: after two starts, 4001 is index 1, while 4002 is index 2 and out of
// range.
std::optional<int> FakeExec::wait_detached(platform::ProcessId pid, std::chrono::milliseconds) {
    std::lock_guard lock(mu_);
    const auto i = pid - FIRST_PID;
    if (i < 0 || i >= static_cast<platform::ProcessId>(detached_exits_.size())) return std::nullopt;
    return detached_exits_[static_cast<std::size_t>(i)];
}

std::string FakeExec::transcript() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& c : calls_) out += c.line() + (c.detached ? " &" : "") + "\n";
    return out;
}

// Returns a copy taken under the lock, so the caller can walk it while further commands are
// recorded.
std::vector<Call> FakeExec::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<std::string> FakeExec::lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.line());
    return out;
}

bool FakeExec::ran(const std::vector<std::string>& argv) const { return count(argv) != 0; }

bool FakeExec::ran_prefix(const std::vector<std::string>& argv) const {
    std::lock_guard lock(mu_);
    // The argument serves as the pattern, so "*" works here as it does in rules.
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return argv_matches(argv, true, c.argv); });
}

std::size_t FakeExec::count(const std::vector<std::string>& argv) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return argv_matches(argv, false, c.argv); }));
}

// Rules, facts and detached exits stay, so earlier process ids can still be waited for and new
// ones continue the numbering.
void FakeExec::clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

void FakeExec::set(const std::string& fact) {
    std::lock_guard lock(mu_);
    facts_.insert(fact);
}
// Facts are not counted: one clear undoes any number of sets, and clearing an absent fact does
// nothing.
void FakeExec::clear(const std::string& fact) {
    std::lock_guard lock(mu_);
    facts_.erase(fact);
}
bool FakeExec::has(const std::string& fact) const {
    std::lock_guard lock(mu_);
    return facts_.count(fact) != 0;
}

}  // namespace orvane::testing
