#pragma once
// TOML documents whose tree nests a given number of levels while no line of them nests that deep on its
// own (a deep header, then a key, then inline tables and arrays), and a way to read them on the small
// stack a Windows program starts with.
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "orvane/toml_tree.hpp"

namespace orvane::testing {

// `parts` parts named `part`, joined with dots.
inline std::string toml_parts(std::size_t parts, std::string_view part = "k") {
    std::string out;
    for (std::size_t i = 0; i < parts; ++i) out.append(i ? "." : "").append(part);
    return out;
}

struct DeepToml {
    const char* name;
    std::string (*text)(std::size_t depth);  // a document whose deepest value lies `depth` levels down
};

// A header of half the levels, then a key of three parts whose value is an inline table of the same, and
// so on: each line stays well within the bound.
inline std::string header_key_inline_tables(std::size_t depth) {
    const std::size_t header = depth / 2;
    std::size_t rest = depth - header;
    std::string line, close;
    while (rest > 3) {
        line += toml_parts(3) + " = { ";
        close += " }";
        rest -= 3;
    }
    return "[" + toml_parts(header, "h") + "]\n" + line + toml_parts(rest) + " = 1" + close + "\n";
}

// A header of half the levels, then a key whose value holds arrays of inline tables.
inline std::string arrays_in_inline_tables(std::size_t depth) {
    const std::size_t header = depth / 2;
    std::size_t rest = depth - header - 1;  // the key takes one
    std::string line = "k = ", close;
    while (rest >= 2) {
        line += "[ { a = ";
        close = " } ]" + close;
        rest -= 2;
    }
    line += rest ? "[ 1 ]" : "1";
    return "[" + toml_parts(header, "h") + "]\nok = true\n" + line + close + "\n";
}

// A deep header, an array of tables below it one line later, and a dotted key in its element.
inline std::string array_of_tables_under_deep_header(std::size_t depth) {
    const std::string h = toml_parts(depth - 4, "h");  // the array and its element take two, the key two
    return "[" + h + "]\nx = 1\n[[" + h + ".t]]\nk.k = 1\n";
}

// [[a]], [[a.a]], [[a.a.a]] ...: each header's parts pass through the arrays the ones before it made.
inline std::string arrays_of_tables_in_arrays_of_tables(std::size_t depth) {
    std::string out;
    for (std::size_t i = 1; i <= depth / 2; ++i) out += "[[" + toml_parts(i, "a") + "]]\n";
    if (depth % 2) out += "x = 1\n";
    return out;
}

inline const DeepToml DEEP_TOML_ACROSS_LINES[] = {
    {"header, key and inline tables", header_key_inline_tables},
    {"arrays inside inline tables", arrays_in_inline_tables},
    {"array of tables under a deep header", array_of_tables_under_deep_header},
    {"arrays of tables in arrays of tables", arrays_of_tables_in_arrays_of_tables},
};

// A header of 128 parts, a key of 129, then 127 inline tables inside each other with keys of 128 down to
// 2 parts: some 8,500 levels in 34 KB, each part within the bound where it stands.
inline std::string summed_far_past() {
    std::string line = toml_parts(129) + " = ", close;
    for (std::size_t parts = 128; parts >= 2; --parts) {
        line += "{ " + toml_parts(parts) + " = ";
        close += " }";
    }
    return "[" + toml_parts(128, "h") + "]\n" + line + "1" + close + "\n";
}

// How many levels below the document its deepest value lies.
inline std::size_t toml_depth(const TomlValue& v) {
    std::size_t deepest = 0;
    if (const auto* t = v.if_table())
        for (const auto& [k, child] : *t) deepest = std::max(deepest, 1 + toml_depth(child));
    if (const auto* a = v.if_array())
        for (const auto& child : *a) deepest = std::max(deepest, 1 + toml_depth(child));
    return deepest;
}

// Runs `fn` on a thread with a stack of `bytes` (a Windows program's main thread has 1-2 MiB) and waits
// for it; an exception it lets out fails the test.
inline void on_stack_of(std::size_t bytes, const std::function<void()>& fn) {
    struct Call {
        const std::function<void()>* fn;
        std::exception_ptr error;
    } call{&fn, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    const int started = ::pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* c = static_cast<Call*>(p);
            try {
                (*c->fn)();
            } catch (...) {
                c->error = std::current_exception();
            }
            return nullptr;
        },
        &call);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(started, 0);
    ::pthread_join(thread, nullptr);
    if (call.error) {
        try {
            std::rethrow_exception(call.error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "escaped: " << e.what();
        }
    }
}

inline constexpr std::size_t SMALL_STACK = 2 * 1024 * 1024;

}  // namespace orvane::testing
