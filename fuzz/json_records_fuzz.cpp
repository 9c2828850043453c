// The JSON records of the data folder read from hostile bytes: the licence record, the consent record and
// any telemetry record are either read or count as absent; nothing else happens.
#include <cstdint>

#include "common.hpp"
#include "orvane/install/eula.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/telemetry/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path dir = orvane::fuzz::scratch() / "data";
    static const bool made = fs::create_directories(dir / "telemetry");
    (void)made;
    const auto input = orvane::fuzz::bytes(data, size);
    orvane::fuzz::put(orvane::install::eula::record_path(dir), input);
    orvane::fuzz::put(orvane::telemetry::path(dir), input);
    if (auto r = orvane::install::eula::read_accepted(dir)) {
        (void)orvane::install::eula::is_accepted(r, std::string(64, 'a'));
        if (auto p = orvane::install::eula::pending(r)) (void)orvane::install::eula::pending_text(dir, *p);
    }
    const orvane::telemetry::Consent c = orvane::telemetry::read(dir);
    (void)c.any_on();
    if (auto doc = orvane::telemetry::read_json(orvane::telemetry::path(dir))) (void)orvane::telemetry::json_text(*doc);
    return 0;
}
