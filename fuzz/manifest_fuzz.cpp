// The install manifest from hostile bytes: read or absent, and its users are people.
#include <cstdint>
#include <cstdlib>

#include "common.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path dir = orvane::fuzz::scratch() / "opt";
    static const bool made = fs::create_directories(dir);
    (void)made;
    orvane::fuzz::put(dir / "install.json", orvane::fuzz::bytes(data, size));
    const auto m = orvane::install::routine::read_manifest(dir);
    for (const auto& u : orvane::install::routine::manifest_users(m))
        if (!orvane::install::is_person(u)) std::abort();
    return 0;
}
