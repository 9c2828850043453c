/*
 * Checks which exception throw_errno picks: a plain system_error when no path is given, a
 * filesystem_error when one is, both with the errno value in the generic category.
 */
#include "orvane/posix/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace orvane::posix {
namespace {

TEST(ThrowErrno, GivesASystemErrorWithTheGenericCategory) {
    try {
        throw_errno(ENOENT, "/data/x");
        FAIL() << "nothing thrown";
    } catch (const std::filesystem::filesystem_error&) {
        // filesystem_error derives from system_error, so this handler has to stand first, or the
        // one below would accept it too.
        FAIL() << "no path was given";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_EQ(std::string(e.what()), "/data/x: " + std::generic_category().message(ENOENT));
    }
}

TEST(ThrowErrno, WithAPathGivesAFilesystemErrorNamingIt) {
    try {
        throw_errno(EACCES, "cannot write", "/data/config.toml");
        FAIL() << "nothing thrown";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EACCES, std::generic_category()));
        EXPECT_EQ(e.path1(), "/data/config.toml");
        // The library words the rest of a filesystem_error's text, so only the given part is
        // looked for.
        EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvane::posix
