// The endpoint helper's status file from hostile bytes: the summary reads it or finds no helper, and the
// next run's merge always leaves a readable file of at most KEEP_ACTIONS rows with its own error.
#include <cstdint>
#include <cstdlib>

#include "common.hpp"
#include "orvane/endpoint/status_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    namespace ep = orvane::endpoint;
    const fs::path dir = orvane::fuzz::scratch() / "data";
    static const bool made = fs::create_directories(dir);
    (void)made;
    orvane::fuzz::put(dir / std::string(ep::STATUS_FILE), orvane::fuzz::bytes(data, size));
    const ep::Json summary = ep::status_summary(dir);
    if (!summary.is_object() || summary.size() != 4) std::abort();
    (void)summary.dump();

    const ep::Json row = {{"time_unix", 1.0}, {"endpoint", "e"}, {"id", "i"}, {"how", "enable"}, {"ok", true}};
    ep::write_status(dir, {row}, "fuzz", {[] { return 2.0; }});
    const ep::Json doc = ep::read_status(dir);
    const auto rows = ep::stored_actions(doc);
    if (doc.value("last_error", "") != "fuzz" || rows.empty() || rows.size() > ep::KEEP_ACTIONS || rows.back() != row)
        std::abort();
    return 0;
}
