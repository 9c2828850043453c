// Lookup side of the text catalogue. (Interim: the store is not wired yet; every key comes back as
// itself.)
#include "orvane/text/text.hpp"

namespace orvane::text {

std::string t(std::string_view key, const Fields&) { return std::string(key); }

Markup t_html(std::string_view key, const Fields&) { return Markup(std::string(key)); }

}  // namespace orvane::text
