/*
 * Finds the account name behind the run from two environment variables, tried in order. The
 * numeric id is turned into a name through the password database, and a value that is malformed,
 * zero, too large or without an entry falls through to SUDO_USER instead of ending the search.
 */
#include "orvane/install/routine/invoking_user.hpp"

#include <pwd.h>

#include <cstdlib>

#include "orvane/install/elevate.hpp"

namespace orvane::install::routine {

namespace {

std::optional<std::string> getenv_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<std::string> default_invoking_user() {
    if (auto uid_text = getenv_text(elevate::INVOKER_UID_ENV); uid_text && !uid_text->empty()) {
        bool digits = uid_text->find_first_not_of("0123456789") == std::string::npos;
        // Ten digits are enough for the largest 32-bit id, 4294967295, and cannot overflow
        // strtoull; 9999999999 passes here and is stopped by the range check below.
        if (digits && uid_text->size() <= 10) {
            unsigned long long uid = std::strtoull(uid_text->c_str(), nullptr, 10);
            if (uid != 0 && uid <= 0xffffffffULL) {
                struct passwd pw {};
                struct passwd* found = nullptr;
                std::string buf(16384, '\0');
                if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 &&
                    found != nullptr && found->pw_name != nullptr)
                    return std::string(found->pw_name);
            }
        }
    }
    auto sudo_user = getenv_text("SUDO_USER");
    if (sudo_user && !sudo_user->empty() && *sudo_user != "root") return sudo_user;
    return std::nullopt;
}

}  // namespace orvane::install::routine
