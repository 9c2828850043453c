// Line edits of the configuration text: the web-port pin, the secret line and a key line never crash, and
// a pin that is given back is proved to hold the port.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.hpp"
#include "orvane/config_loader.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/toml_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(orvane::fuzz::bytes(data, size));
    try {
        if (auto pinned = orvane::install::routine::pinned_port_text(text, 8000)) {
            const orvane::TomlTable doc = orvane::parse_toml(*pinned);
            const auto* server = doc.find("server");
            if (!server || !server->is_table()) std::abort();
            const auto* port = server->as_table().find("port");
            if (!port || !port->is_integer() || port->as_integer() != 8000) std::abort();
        }
    } catch (const orvane::ValueError&) {}
    try {
        (void)orvane::config_loader::detail::_with_secret(text, "s3cr3t");
    } catch (const orvane::ValueError&) {}
    try {
        (void)orvane::config_loader::detail::_with_key_line(text, "server", "port", "port = 3600");
    } catch (const orvane::ValueError&) {}
    return 0;
}
