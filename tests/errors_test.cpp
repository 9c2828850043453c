/*
 * Checks which handlers catch the project's exception types, and that a missing elevation route
 * keeps its command apart from its message.
 */
#include "orvane/errors.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Errors, RefusalsShareOneBase) {
    EXPECT_THROW(throw CatalogError("x"), ValueError);
    EXPECT_THROW(throw AnswersError("x"), ValueError);
    EXPECT_THROW(throw MissingText("x"), KeyError);
}

// Interrupted is thrown through a handler for std::exception and must reach the outer one.
// Deriving it from std::exception would let generic error handling swallow a stop request.
TEST(Errors, InterruptionPassesGenericHandlers) {
    bool passed = false;
    try {
        try {
            throw Interrupted{"stop"};
        } catch (const std::exception&) {
            FAIL() << "an interruption must not be caught as an error";
        }
    } catch (const Interrupted&) {
        passed = true;
    }
    EXPECT_TRUE(passed);
}

TEST(Errors, NoRouteCarriesTheCommand) {
    NoElevationRoute e("sudo orvane-installer", "no route");
    EXPECT_EQ(e.command(), "sudo orvane-installer");
    EXPECT_EQ(e.friendly(), "no route");
    EXPECT_STREQ(e.what(), "no route");
}

}  // namespace
}  // namespace orvane
