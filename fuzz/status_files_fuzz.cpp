// The status report's files from hostile bytes: the environment state, the supervisor's and the capture
// workers' pid files and the checkout's HEAD, loose reference and packed references are each read or
// count as unreadable; nothing else happens, however deep the nesting.
#include <cstdint>
#include <cstdlib>

#include "common.hpp"
#include "orvane/status/capture.hpp"
#include "orvane/status/notices.hpp"
#include "orvane/status/supervisor.hpp"
#include "orvane/status/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    namespace st = orvane::status;
    const fs::path dir = orvane::fuzz::scratch() / "data";
    const fs::path head_root = orvane::fuzz::scratch() / "head";
    const fs::path ref_root = orvane::fuzz::scratch() / "ref";
    static const bool made = [&] {
        fs::create_directories(dir / "run");
        fs::create_directories(head_root / ".git");
        fs::create_directories(ref_root / ".git/refs/heads");
        orvane::fuzz::put(ref_root / ".git/HEAD", "ref: refs/heads/main\n");
        return true;
    }();
    (void)made;
    const auto input = orvane::fuzz::bytes(data, size);

    orvane::fuzz::put(dir / "environment-state.json", input);
    if (st::detail::update_notices(dir).size() > 1) std::abort();

    orvane::fuzz::put(dir / "run/supervisor.pid", input);
    (void)st::read_pid(dir / "run/supervisor.pid");
    orvane::fuzz::put(dir / "run/capture.pid", input);
    (void)st::read_capture_pids(dir / "run/capture.pid");

    // As HEAD itself, then as the reference HEAD names and as the packed references.
    orvane::fuzz::put(head_root / ".git/HEAD", input);
    if (auto c = st::detail::git_commit(head_root); c && c->empty()) std::abort();
    orvane::fuzz::put(ref_root / ".git/refs/heads/main", input);
    if (auto c = st::detail::git_commit(ref_root); c && c->empty()) std::abort();
    fs::remove(ref_root / ".git/refs/heads/main");
    orvane::fuzz::put(ref_root / ".git/packed-refs", input);
    if (auto c = st::detail::git_commit(ref_root); c && c->empty()) std::abort();
    return 0;
}
