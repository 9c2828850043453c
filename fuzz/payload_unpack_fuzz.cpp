// The payload unpack on hostile archives: it unpacks or refuses, and whatever happens nothing is written
// outside its staging folder, and the staging folder is gone afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>

#include "common.hpp"
#include "orvane/install/installer_main/payload.hpp"

namespace {

namespace fs = std::filesystem;

// Every path below `root`, links not followed.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().lexically_relative(root).string());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The jail holds the archive, a sentinel and the staging parent; nothing in it may change.
    const fs::path jail = orvane::fuzz::scratch() / "jail";
    const fs::path parent = jail / "a" / "b" / "staging";
    static const bool made = fs::create_directories(parent);
    (void)made;
    const fs::path archive = jail / "payload.tar";
    orvane::fuzz::put(archive, orvane::fuzz::bytes(data, size));
    orvane::fuzz::put(jail / "a" / "sentinel", "keep");
    const std::set<std::string> before = listing(orvane::fuzz::scratch());
    {
        orvane::install::installer_main::UnpackedPayload scope(archive, {parent});
        try {
            const fs::path payload = scope.enter();
            if (payload.parent_path().parent_path() != parent) std::abort();
            // Everything new lies below the payload folder.
            for (const auto& p : listing(orvane::fuzz::scratch()))
                if (!before.count(p) && p.rfind("jail/a/b/staging/", 0) != 0) {
                    std::fprintf(stderr, "written outside the staging folder: %s\n", p.c_str());
                    std::abort();
                }
        } catch (const std::exception&) {}
    }
    const std::set<std::string> after = listing(orvane::fuzz::scratch());
    if (after != before) {
        for (const auto& p : after)
            if (!before.count(p)) std::fprintf(stderr, "left behind: %s\n", p.c_str());
        std::abort();
    }
    return 0;
}
