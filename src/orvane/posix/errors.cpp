/*
 * Turns an errno value into an exception of the generic category, with the path attached where the
 * caller gives one.
 */
#include "orvane/posix/errors.hpp"

#include <system_error>

namespace orvane::posix {

void throw_errno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

void throw_errno(int err, const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace orvane::posix
