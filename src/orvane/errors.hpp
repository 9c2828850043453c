#pragma once
// The error types of the whole code base.
//
// Operating-system errors are std::system_error / std::filesystem::filesystem_error and pass through
// unchanged. The system's own refusals derive from ValueError; TypeError and KeyError mirror the other
// kinds of refusal callers tell apart.
#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>

namespace orvane {

// An operating-system error raised by the system itself, with a message of its own (what() is exactly
// that message, without the category's text appended).
class OSError : public std::system_error {
public:
    OSError(int err, std::string message)
        : std::system_error(err, std::generic_category()), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// An invalid value or invalid input: the system's own refusal.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value of the wrong kind.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key, entry or attribute that is missing.
class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A module or component that cannot be loaded or is not available.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that is not valid UTF-8.
class DecodeError : public ValueError {
public:
    using ValueError::ValueError;
};

// A document that is not valid TOML (or JSON) where one is required.
class ParseError : public ValueError {
public:
    using ValueError::ValueError;
};

// A malformed catalogue file or store.
class CatalogError : public ValueError {
public:
    using ValueError::ValueError;
};

// A text key with no text, raised only in strict mode.
class MissingText : public KeyError {
public:
    using KeyError::KeyError;
};

// Invalid installer answers or an impossible plan state; leads to exit code 2.
class AnswersError : public ValueError {
public:
    using ValueError::ValueError;
};

// The one error type of installer steps and command runners.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Elevation failed.
class ElevationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Elevation is impossible: carries the command to run by hand and the explanation.
class NoElevationRoute : public ElevationError {
public:
    NoElevationRoute(std::string command, std::string friendly)
        : ElevationError(friendly), command_(std::move(command)), friendly_(std::move(friendly)) {}
    NoElevationRoute(std::string command, std::string friendly, const std::string& message)
        : ElevationError(message), command_(std::move(command)), friendly_(std::move(friendly)) {}
    const std::string& command() const noexcept { return command_; }
    const std::string& friendly() const noexcept { return friendly_; }

private:
    std::string command_;
    std::string friendly_;
};

// A step raises this to end the whole install run at once with EXIT_ELEVATION and without a roll-back.
class ElevationRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program could not be started in a desktop session.
class SessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An interruption (the user pressed Ctrl-C, a cancel was requested). Deliberately not derived from
// std::exception, so `catch (const std::exception&)` lets it pass.
struct Interrupted {
    std::string reason;
    int signal = 0;  // the signal that asked for it, 0 for none
};

}  // namespace orvane
