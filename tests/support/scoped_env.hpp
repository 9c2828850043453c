#pragma once
// One environment variable changed for a scope: set to a value, or unset, and put back as it was
// (value or absence) when the scope ends.
#include <stdlib.h>

#include <optional>
#include <string>

namespace orvane::testing {

class ScopedEnv {
public:
    // Keeps the variable as it is until set() changes it.
    explicit ScopedEnv(std::string name) : name_(std::move(name)) {
        if (const char* v = ::getenv(name_.c_str())) saved_ = v;
    }
    // Sets `name` to `value`; std::nullopt unsets it.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) { set(value); }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes the variable again within the scope; the state before the scope still comes back.
    void set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

    // Puts the state from before the scope back now (the end of the scope does it again).
    void restore() const { set(saved_); }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Lets one test start harmless programs: the suite forbids execution for every other test.
inline ScopedEnv exec_allowed() { return ScopedEnv("ORVANE_TEST_NO_EXEC", std::nullopt); }

}  // namespace orvane::testing
