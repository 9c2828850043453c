// Work on hostile sizes stays bounded: a TOML file with tens of thousands of keys parses in time that grows
// with its size, not with its square. Run: build/bench/hostile_sizes_bench (aim: 80,000 keys well under a
// second; each doubling of the keys about doubles the time).
#include <benchmark/benchmark.h>

#include <string>

#include "orvane/toml_tree.hpp"

namespace {

std::string many_keys(int n) {
    std::string text;
    text.reserve(static_cast<std::size_t>(n) * 16);
    for (int i = 0; i < n; ++i) text += "key_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    return text;
}

void BM_ParseManyKeys(benchmark::State& state) {
    const std::string text = many_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(orvane::parse_toml(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseManyKeys)->RangeMultiplier(2)->Range(10000, 80000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_SetManyKeys(benchmark::State& state) {
    for (auto _ : state) {
        orvane::TomlTable table;
        for (int i = 0; i < state.range(0); ++i) table.set("key_" + std::to_string(i), orvane::TomlValue(i));
        benchmark::DoNotOptimize(table);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SetManyKeys)->RangeMultiplier(2)->Range(10000, 80000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
