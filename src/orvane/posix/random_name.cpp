/*
 * Appends characters to the prefix, each picked independently and uniformly with
 * std::random_device; a length of zero or less returns the prefix unchanged.
 */
#include "orvane/posix/random_name.hpp"

#include <random>

namespace orvane::posix {

std::string random_name(const std::string& prefix, int length, std::string_view alphabet) {
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = prefix;
    for (int i = 0; i < length; ++i) name += alphabet[pick(rd)];
    return name;
}

}  // namespace orvane::posix
