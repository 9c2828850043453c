// The records in the data folder (and the manifest) are read as hostile input: whatever an operator
// plants under a record's name is refused or counts as unreadable, quickly and without a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orvane/install/eula.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/telemetry/files.hpp"
#include "support/hostile_plants.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace eula = orvane::install::eula;
namespace telemetry = orvane::telemetry;
using orvane::testing::TempDir;
using orvane::testing::write_file;

namespace {

const std::string SHA(64, 'a');

// A reader of one record: (the record's file inside `root`, whether what it found counts as readable).
struct Reader {
    const char* name;
    std::function<fs::path(const fs::path& root)> file;
    std::function<bool(const fs::path& root)> reads_something;
    std::string valid;  // a valid record, so a link to a copy of it shows that the link itself is refused
};

std::vector<Reader> readers() {
    const std::string record = R"({"sha256": ")" + SHA + R"(", "history": []})";
    return {
        {"eula.json", [](const fs::path& r) { return eula::record_path(r); },
         [](const fs::path& r) { return eula::read_accepted(r).has_value(); }, record},
        {"eula-pending.md", [](const fs::path& r) { return r / "eula-pending.md"; },
         [](const fs::path& r) {
             const std::string text = "Pending.\n";
             const nlohmann::json p = {{"sha256", eula::identity(text).sha256}};
             return eula::pending_text(r, p).has_value();
         },
         "Pending.\n"},
        {"telemetry/consent.json", [](const fs::path& r) { return telemetry::path(r); },
         [](const fs::path& r) { return telemetry::read(r).any_on(); },
         R"({"switches":{"crash":{"on":true,"consent_version":3}}})"},
        {"telemetry/state.json", [](const fs::path& r) { return telemetry::telemetry_dir(r) / "state.json"; },
         [](const fs::path& r) { return telemetry::read_json(telemetry::telemetry_dir(r) / "state.json").has_value(); },
         R"({"a":1})"},
        {"config.toml", [](const fs::path& r) { return r / "config.toml"; },
         [](const fs::path& r) { return orvane::install::routine::config_port(r / "config.toml").first == "set"; },
         "[server]\nport = 4000\n"},
        {"install.json", [](const fs::path& r) { return r / "install.json"; },
         [](const fs::path& r) { return orvane::install::routine::read_manifest(r).has_value(); },
         R"({"format": "orvane-install"})"},
    };
}

// What an operator can put under a record's name.
struct Plant {
    const char* name;
    std::function<void(const fs::path& at, const Reader& reader, const fs::path& elsewhere)> make;
};

std::vector<Plant> plants() {
    return {
        {"fifo", [](const fs::path& at, const Reader&, const fs::path&) { orvane::testing::plant_fifo(at); }},
        {"link to /dev/zero",
         [](const fs::path& at, const Reader&, const fs::path&) { orvane::testing::plant_dev_zero_link(at); }},
        {"huge sparse file",
         [](const fs::path& at, const Reader&, const fs::path&) { orvane::testing::plant_sparse_file(at); }},
        {"deep nesting",
         [](const fs::path& at, const Reader& r, const fs::path&) {
             // JSON 50,000 levels deep; for the TOML file an array as deep.
             const std::string name = at.filename().string();
             write_file(at, name == "config.toml" ? "[server]\nport = " + orvane::testing::nested_json(50000) + "\n"
                                                  : orvane::testing::nested_json(50000));
             (void)r;
         }},
        {"link to a root-owned record",
         [](const fs::path& at, const Reader& r, const fs::path& elsewhere) {
             const fs::path target = elsewhere / at.filename();
             write_file(target, r.valid);
             fs::create_symlink(target, at);
         }},
        {"folder", [](const fs::path& at, const Reader&, const fs::path&) { fs::create_directories(at); }},
    };
}

TEST(HostileRecords, EveryPlantIsRefusedQuicklyByEveryReader) {
    for (const Reader& reader : readers()) {
        // The valid record itself is read, so a refusal below is the plant's doing.
        {
            TempDir dir;
            write_file(reader.file(dir.path()), reader.valid);
            EXPECT_TRUE(reader.reads_something(dir.path())) << reader.name << " does not read its own record";
        }
        for (const Plant& plant : plants()) {
            SCOPED_TRACE(std::string(reader.name) + " / " + plant.name);
            TempDir dir;
            TempDir elsewhere;
            const fs::path at = reader.file(dir.path());
            fs::create_directories(at.parent_path());
            plant.make(at, reader, elsewhere.path());
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(reader.reads_something(dir.path()));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        }
    }
}

// A record is the whole file: a NUL byte (where a torn write pads a file) or anything else after the
// value makes it unreadable; only blanks may follow.
TEST(HostileRecords, OnlyBlanksMayFollowTheValue) {
    const struct {
        const char* name;
        std::string tail;
        bool read;
    } tails[] = {
        {"a NUL byte and junk", std::string("\0garbage{", 9), false},
        {"a NUL byte alone", std::string(1, '\0'), false},
        {"NUL padding", std::string(4096, '\0'), false},
        {"a second value", " {\"a\": 1}", false},
        {"junk", " x", false},
        {"blanks", " \t\r\n \n", true},
    };
    for (const Reader& reader : readers()) {
        if (!reader.valid.starts_with("{")) continue;  // the JSON records
        for (const auto& tail : tails) {
            SCOPED_TRACE(std::string(reader.name) + " / " + tail.name);
            TempDir dir;
            const fs::path at = reader.file(dir.path());
            fs::create_directories(at.parent_path());
            write_file(at, reader.valid + tail.tail);
            EXPECT_EQ(reader.reads_something(dir.path()), tail.read);
        }
    }
}

}  // namespace
