// The xz size reader on hostile bytes: a size or a refusal (value or system error), in bounded memory.
#include <cstdint>
#include <system_error>

#include "common.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/space.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto p = orvane::fuzz::scratch() / "payload.tar.xz";
    orvane::fuzz::put(p, orvane::fuzz::bytes(data, size));
    try {
        (void)orvane::install::space::xz_unpacked_size(p);
    } catch (const orvane::ValueError&) {
    } catch (const std::system_error&) {}
    return 0;
}
