/*
 * Builds the list of capture endpoints from two registry keys per device, the entry itself for the
 * state and its Properties subkey for the two name parts. as_text and as_state turn the raw
 * registry values into the fields of an Endpoint, whose ids are put together from its guid on
 * demand. For a comparison, a configured device key goes through device_name and then
 * normalize_name, while an endpoint's name needs normalize_name alone.
 */
#include "orvane/endpoint/model.hpp"

#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::endpoint {

namespace tf = orvane::text_forms;
using platform::RegistryValue;

std::string Endpoint::endpoint_id() const { return "{0.0.1.00000000}." + guid; }
std::string Endpoint::pnp_id() const { return "SWD\\MMDEVAPI\\" + endpoint_id(); }

namespace {

// A value's data as text; the store keeps both names as text.
std::string as_text(const RegistryValue& v) {
    switch (v.kind) {
        case RegistryValue::Kind::string:
        case RegistryValue::Kind::expand_string:
            return v.text;
        case RegistryValue::Kind::multi_string: {
            std::string out;
            for (const auto& t : v.texts) out += (out.empty() ? "" : " ") + t;
            return out;
        }
        case RegistryValue::Kind::dword:
        case RegistryValue::Kind::qword:
            return std::to_string(v.number);
        case RegistryValue::Kind::binary:
            return tf::decode_utf8_replace(v.bytes);
    }
    return {};
}

// DeviceState as an integer; any other kind of data fails the listing.
std::int64_t as_state(const RegistryValue& v) {
    if (v.kind == RegistryValue::Kind::dword || v.kind == RegistryValue::Kind::qword)
        return static_cast<std::int64_t>(v.number);
    if (v.kind == RegistryValue::Kind::string) return tf::to_int(v.text);
    throw TypeError("DeviceState is not a number");
}

}  // namespace

std::vector<Endpoint> list_capture_endpoints(const platform::WinApiPtr& given) {
    auto winapi = platform::or_system(given);
    auto capture = winapi->open_key(platform::RegistryRoot::local_machine, std::string(CAPTURE_KEY));
    std::vector<Endpoint> out;
    for (std::uint32_t index = 0;;) {
        auto name = winapi->enum_key(*capture, index);
        if (!name) break;
        // Advanced before the reads, so that the continue below moves on to the next entry instead
        // of asking for the same one again.
        ++index;
        platform::RegistryValue state_value, desc, iface;
        try {
            {
                auto entry = winapi->open_subkey(*capture, *name);
                state_value = winapi->query_value(*entry, "DeviceState");
            }
            auto props = winapi->open_subkey(*capture, *name + "\\Properties");
            desc = winapi->query_value(*props, std::string(PK_DEVICE_DESC));
            iface = winapi->query_value(*props, std::string(PK_INTERFACE_NAME));
        } catch (const std::system_error&) {
            continue;  // an entry that cannot be read completely is left out
        }
        // as_state runs outside the try block, so its TypeError reaches the caller instead of
        // skipping the entry.
        out.push_back({*name, as_text(desc) + " (" + as_text(iface) + ")", as_state(state_value)});
    }
    return out;
}

std::string normalize_name(std::string_view name) {
    const std::string trimmed = tf::strip(name);
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        if (trimmed[i] == '(') {
            std::size_t j = i + 1;
            while (j < trimmed.size() && trimmed[j] >= '0' && trimmed[j] <= '9') ++j;
            // Only digits followed by "- " count as a duplicate number: "Mic (2- USB)" becomes
            // "Mic (USB)", while "Mic (2nd)" is copied unchanged. The bracket itself is kept.
            if (j > i + 1 && j + 1 < trimmed.size() && trimmed[j] == '-' && trimmed[j + 1] == ' ') {
                out += '(';
                i = j + 2;
                continue;
            }
        }
        out += trimmed[i++];
    }
    return tf::casefold(out);
}

std::string device_name(std::string_view key) {
    const auto first = key.find('|');
    if (first == std::string_view::npos) return std::string(key);
    const auto rest = key.substr(first + 1);
    // Without a second "|" find gives npos and substr takes everything left, so "a|b" and "a|b|c"
    // both give "b".
    return std::string(rest.substr(0, rest.find('|')));
}

}  // namespace orvane::endpoint
