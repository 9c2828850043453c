#pragma once
// The wizard tests read the catalogue files of the source tree, so a missing text shows as its key.
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "orvane/text/sources.hpp"

namespace orvane::testing {

class ShippedTexts : public ::testing::Environment {
public:
    void SetUp() override {
        orvane::text::TextSources src;
        src.data_root = []() -> std::filesystem::path { throw std::runtime_error("only the shipped texts"); };
        src.module_text_dir = std::filesystem::path(ORVANE_SOURCE_ROOT) / "text";
        src.package_text_dir = std::filesystem::path(ORVANE_SOURCE_ROOT) / "text";
        orvane::text::configure_text_sources(src);
    }
};

inline ::testing::Environment* const shipped_texts = ::testing::AddGlobalTestEnvironment(new ShippedTexts);

}  // namespace orvane::testing
