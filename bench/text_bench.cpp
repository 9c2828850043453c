// Text lookups after the first load: a million `t` calls read no file and take well under a second.
//
//   build/bench/text_bench
//
// The catalogue is written to a temporary folder, loaded once, and the folder is then moved away:
// any file access during the lookups would miss it. The "listings" counter counts how often the
// catalogue's folders were listed during the timed loop and must stay 0.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "orvane/text/sources.hpp"
#include "orvane/text/text.hpp"

namespace {

namespace fs = std::filesystem;

std::atomic<long> g_listings{0};

struct Catalogue {
    fs::path root;
    fs::path moved;

    Catalogue() {
        char tmpl[] = "/tmp/orvane-text-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        root = tmpl;
        fs::create_directories(root / "text" / "app");
        std::ofstream out(root / "text" / "app" / "bench.en.ini");
        for (int s = 0; s < 50; ++s) {
            out << "[bench.s" << s << "]\n";
            for (int k = 0; k < 40; ++k) out << "k" << k << " (label) = Text " << s << "." << k << "\n";
            out << "named (label) = Hello, {name}!\n";
            out << "files.one (label) = {count} file\nfiles.other (label) = {count} files\n";
        }
        out.close();

        orvane::text::TextSources src;
        src.data_root = [this] {
            ++g_listings;
            return root;
        };
        src.module_text_dir = root / "none";
        src.package_text_dir = root / "none";
        orvane::text::configure_text_sources(src);
        if (orvane::t("bench.s0.named", {{"name", "x"}}) != "Hello, x!") std::abort();  // the first load

        moved = root.string() + ".away";
        fs::rename(root, moved);
    }
    ~Catalogue() {
        orvane::text::configure_text_sources({});
        std::error_code ec;
        fs::remove_all(moved, ec);
    }
};

Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

void BM_MillionLookups(benchmark::State& state) {
    catalogue();
    const std::string keys[] = {"bench.s3.k7", "bench.s49.k39", "bench.s20.k1", "bench.s0.k0"};
    const long listings = g_listings.load();
    std::size_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1'000'000; ++i) {
            std::string text = orvane::t(keys[i & 3]);
            total += text.size();
            benchmark::DoNotOptimize(text);
        }
    }
    state.counters["listings"] = static_cast<double>(g_listings.load() - listings);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_MillionLookups)->Unit(benchmark::kMillisecond);

void BM_MillionFilledLookups(benchmark::State& state) {
    catalogue();
    const long listings = g_listings.load();
    for (auto _ : state) {
        for (int i = 0; i < 1'000'000; ++i) {
            std::string text = (i & 1) ? orvane::t("bench.s7.named", {{"name", "Ada"}})
                                       : orvane::t("bench.s9.files", {{"count", i & 7}});
            benchmark::DoNotOptimize(text);
        }
    }
    state.counters["listings"] = static_cast<double>(g_listings.load() - listings);
}
BENCHMARK(BM_MillionFilledLookups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
