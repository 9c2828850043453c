// The catalogue files shipped in the source tree's text folder all parse and load together.
#include <filesystem>

#include <gtest/gtest.h>

#include "orvane/text/sources.hpp"
#include "orvane/text/text.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ShippedCatalog, EveryFileParsesAndNoKeyIsDefinedTwice) {
    orvane::text::TextSources src;
    src.data_root = []() -> fs::path { throw std::runtime_error("only the shipped texts"); };
    src.module_text_dir = fs::path(ORVANE_SOURCE_ROOT) / "text";
    src.package_text_dir = fs::path(ORVANE_SOURCE_ROOT) / "text";
    orvane::text::configure_text_sources(src);
    std::map<std::string, orvane::text::Entry> all;
    ASSERT_NO_THROW(all = orvane::text::entries());
    EXPECT_FALSE(all.empty());
    for (const auto& [key, entry] : all) {
        // A plural family needs its "other" form: that is what every count falls back to.
        if (auto dot = key.rfind('.'); dot != std::string::npos && key.substr(dot + 1) == "one") {
            EXPECT_EQ(all.count(key.substr(0, dot) + ".other"), 1u) << entry.file << ":" << entry.line << ": " << key;
        }
    }
    orvane::text::configure_text_sources({});
}

}  // namespace
