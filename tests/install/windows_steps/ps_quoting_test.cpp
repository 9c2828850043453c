// Every script builder puts outside values into PowerShell single-quoted literals: whatever a value holds,
// it stays one literal, so it can never end its literal and become code.
#include <gtest/gtest.h>

#include <random>

#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/tray_start.hpp"
#include "orvane/install/windows_steps/dev_steps.hpp"
#include "orvane/install/windows_steps/tasks.hpp"

using namespace orvane::install::windows_steps;

namespace {

// The characters PowerShell reads as a single quote.
const std::vector<std::string> QUOTES = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

// The quote character at `i`, or "".
std::string quote_at(const std::string& s, std::size_t i) {
    for (const auto& q : QUOTES)
        if (s.compare(i, q.size(), q) == 0) return q;
    return {};
}

// The contents of the single-quoted literals of a script, as PowerShell reads them (a doubled quote is one
// quote of the content). Double-quoted strings hold no single quotes in these scripts and are not special.
std::vector<std::string> literals(const std::string& script) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < script.size()) {
        std::string q = quote_at(script, i);
        if (q.empty()) {
            ++i;
            continue;
        }
        i += q.size();
        std::string content;
        while (true) {
            if (i >= script.size()) {
                out.push_back("<unterminated>" + content);
                return out;
            }
            q = quote_at(script, i);
            if (q.empty()) {
                content += script[i++];
                continue;
            }
            const std::string next = quote_at(script, i + q.size());
            if (next.empty()) {
                i += q.size();
                break;
            }
            content += q;  // a doubled quote stands for the first one
            i += q.size() + next.size();
        }
        out.push_back(content);
    }
    return out;
}

std::string random_value(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"a",  "'",  "\u2018", "\u2019", "\u201A", "\u201B", "\\", " ", ";",
                                                    "$x", "\"", "`",      "(",      ")",      "|",      "é",  "[", "]"};
    std::uniform_int_distribution<std::size_t> len(1, 12), pick(0, pieces.size() - 1);
    std::string v = "C:\\";
    for (std::size_t n = len(rng); n > 0; --n) v += pieces[pick(rng)];
    return v;
}

bool holds_literal(const std::vector<std::string>& lits, const std::string& value) {
    return std::find(lits.begin(), lits.end(), value) != lits.end();
}

}  // namespace

TEST(PowershellLiterals, NoValueEndsItsLiteralInAnyScript) {
    std::mt19937 rng(20261226);
    for (int round = 0; round < 300; ++round) {
        const std::string v = random_value(rng);
        const std::string plain = "C:\\plain";
        struct Builder {
            const char* name;
            std::function<std::string(const std::string&)> build;
            std::string expected;  // the literal the value must appear as ("" = the value itself)
        };
        const std::vector<Builder> builders = {
            {"tray exe", [](const std::string& x) { return tray_start_script(x, "w", "a", "u"); }, ""},
            {"tray workdir", [](const std::string& x) { return tray_start_script("e", x, "a", "u"); }, ""},
            {"tray args", [](const std::string& x) { return tray_start_script("e", "w", x, "u"); }, ""},
            {"tray user", [](const std::string& x) { return tray_start_script("e", "w", "a", x, true); }, ""},
            {"holders", [](const std::string& x) { return _holders_script(x, {1}); }, ""},
            {"task ace user", [](const std::string& x) { return task_ace_script(x); }, ""},
            {"user sid", [](const std::string& x) { return user_sid_script(x); }, ""},
            {"orphans", [](const std::string& x) { return orphan_sids_script(x); }, ""},
            {"checkout writers", [](const std::string& x) { return checkout_writers_script(x); }, ""},
            {"endpoint task app folder",
             [](const std::string& x) {
                 Options o;
                 o.dev_source = x;
                 return endpoint_task_script(o);
             },
             ""},
            {"shortcut path",
             [](const std::string& x) {
                 Options o;
                 return shortcut_script(o, x);
             },
             ""},
            {"shortcut program folder",
             [](const std::string& x) {
                 Options o;
                 o.program_dir = x;
                 return shortcut_script(o, "s.lnk");
             },
             ""},
        };
        for (const auto& b : builders) {
            SCOPED_TRACE(b.name);
            // A trailing backslash is trimmed by the holders script; compare what it keeps.
            std::string want = v;
            if (std::string(b.name) == "holders")
                while (want.size() > 1 && want.back() == '\\') want.pop_back();
            const auto hostile = literals(b.build(v));
            const auto tame = literals(b.build(plain));
            EXPECT_EQ(hostile.size(), tame.size()) << b.name << ": " << v;
            EXPECT_TRUE(holds_literal(hostile, want)) << b.name << ": " << v;
        }
    }
}
