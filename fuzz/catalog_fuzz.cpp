// The catalogue file parser on any bytes: it refuses with a CatalogError or parses, nothing else.
#include <cstdint>

#include "common.hpp"
#include "orvane/errors.hpp"
#include "orvane/text/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)orvane::text::parse(orvane::fuzz::bytes(data, size));
    } catch (const orvane::ValueError&) {}
    return 0;
}
