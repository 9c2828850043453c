// The answers file and the command line: any answers file is taken or refused with an AnswersError, and
// any argument list (the input split at NUL bytes) parses, stops or is refused.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/installer_main/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(orvane::fuzz::bytes(data, size));
    try {
        const auto read = [&input](const std::filesystem::path&) { return input; };
        orvane::install::Answers a = orvane::install::load_toml("answers.toml", std::nullopt, read);
        try {
            a.validate();
        } catch (const orvane::AnswersError&) {}
    } catch (const orvane::AnswersError&) {}
    std::vector<std::string> args;
    std::string cur;
    for (char c : input) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    args.push_back(cur);
    std::ostringstream out, err;
    try {
        auto parsed = orvane::install::build_parser().parse(args, out, err);
        if (!parsed.stopped()) (void)orvane::install::from_namespace(parsed.options);
    } catch (const orvane::AnswersError&) {}
    return 0;
}
