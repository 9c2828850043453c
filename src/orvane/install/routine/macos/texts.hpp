#pragma once
// The macOS system files as bytes and text: the launchd property lists of the server and the tray,
// the first configuration files, and the launcher app's script and bundle description. Pure
// functions; every value is escaped for the file it goes into, and a value that cannot be carried
// (a control character in a TOML path) is refused with ValueError.
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/macos/options.hpp"

namespace orvane::install::routine::macos_os {

// One value of an XML property list. A dictionary keeps its keys beside its items; the writer puts
// them in ascending code-point order.
struct Plist {
    enum class Kind { boolean, integer, string, array, dict };
    Kind kind = Kind::string;
    bool flag = false;
    long long number = 0;
    std::string text;
    std::vector<std::string> keys;  // dict
    std::vector<Plist> items;       // array elements, or the dict's values beside `keys`

    static Plist boolean(bool b);
    static Plist integer(long long n);
    static Plist string(std::string s);
    static Plist array(std::vector<Plist> items);
    static Plist dict(std::vector<std::pair<std::string, Plist>> entries);
};

// The XML property list (version 1.0, UTF-8) of a root dictionary: one element per line, one tab per
// level, keys sorted. Text that XML cannot carry (control characters) is refused with ValueError.
std::string plist_bytes(const Plist& root);

std::string server_plist(const Options& o);
std::string tray_plist(const Options& o);
std::string config_text(const Options& o);
std::string source_config_text(const Options& o);

// The text "installer.macos.microphone_usage", rendered once.
const std::string& microphone_usage();
std::string launcher_info_plist();

namespace detail {
// One word in single quotes for sh, each single quote inside written as '\''.
std::string _sh_quote(std::string_view word);
}  // namespace detail
// The launcher app's script: change to the app folder, then run the service program's tray.
std::string launcher_script(const Options& o);

}  // namespace orvane::install::routine::macos_os
