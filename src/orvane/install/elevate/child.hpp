#pragma once
// The children of elevation: sudo fed a password on its standard input, pkexec in the foreground,
// osascript with its answer captured, and sudo in the terminal. pkexec and osascript go
// through the one command seam; sudo's password pipe is started here. All run an argument
// vector without a shell and refuse to start anything while ORVANE_TEST_NO_EXEC is set.
#include <string>
#include <vector>

#include "orvane/install/elevate/macos.hpp"
#include "orvane/install/elevate/secret.hpp"

namespace orvane::install::elevate {

// What a sudo run ended with: the exit code, and in a validation run sudo's standard error.
struct SudoResult {
    int code = 0;
    std::string err;
};

namespace detail {

// Runs sudo with the password and a line feed on its standard input. A validation run (the option "-v", or
// "-l" for a question to its policy, before "--") discards standard output, captures standard error and reads sudo's messages in the C
// locale, so they can be recognised whatever the person's language; the real run inherits the
// installer's output and locale. Waits without a time limit; a child that cannot start throws
// std::system_error.
SudoResult run_sudo(const std::vector<std::string>& argv, const Secret& password);

// Runs sudo without a terminal of its own (standard input and output the null device) to ask it something
// it answers without a password (`sudo -n -l …`): its exit code and standard error, read in the C locale.
SudoResult ask_sudo(const std::vector<std::string>& argv);

// `sudo -v` in the terminal, before the elevated run through sudo in the terminal: the person answers
// sudo's own prompt there, and a refusal can still end the installer with a message of its own. sudo's
// standard error is shown as it comes and captured, in the C locale so that it can be recognised.
SudoResult validate_sudo_in_terminal(const std::string& sudo);

// Runs the argument vector with the installer's standard streams and environment and gives its exit
// code (128 + the signal number for a child ended by a signal).
int run_foreground(const std::vector<std::string>& argv);

// Runs osascript with standard input from the null device, both outputs captured and decoded leniently.
OsascriptResult run_osascript(const std::vector<std::string>& argv);

}  // namespace detail

// In a marked re-run whose standard input is not a terminal, standard input becomes the null device: a
// password that sudo left unread in its input pipe must never be readable by the elevated installer or
// its children. Call first thing, with the raw arguments.
void guard_elevated_stdin(const std::vector<std::string>& raw_args);

}  // namespace orvane::install::elevate
