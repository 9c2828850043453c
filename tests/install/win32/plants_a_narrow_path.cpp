// Narrow text made into a path in every form people write, for the narrow-path check's own test: the check
// must find each line marked "planted". Compiled into no program.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

void planted_narrow_paths(const std::string& s, std::string_view sv, const char* cp,
                          const std::vector<std::string>& strs, fs::path& p) {
    fs::path a = fs::path("C:\\") / s;  // planted: a path from std::string, by operator/
    fs::path b(sv);                     // planted: from a string_view
    fs::path c = cp;                    // planted: from a char pointer
    p /= s;                             // planted: a path's member taking text
    p.replace_filename(s);              // planted
    std::ifstream in(s);                // planted: a file stream through its typedef
    std::ofstream out(s.c_str());       // planted
    std::fstream both(cp);              // planted
    std::ifstream suffixed(s + ".x");   // planted: a temporary string
    in.open(s);                         // planted: a stream's open
    char buf[MAX_PATH];                 // planted: a narrow buffer for a path
    char longer[MAX_PATH + 1];          // planted
    fs::path d(s.begin(), s.end());     // planted: an iterator pair
    p.concat(s.begin(), s.end());       // planted
    std::optional<fs::path> o = s;      // planted: converted inside a standard template
    o = s;                              // planted
    std::vector<fs::path> v;
    v.emplace_back(s);                                    // planted
    auto u = std::make_unique<fs::path>(s);               // planted
    std::vector<fs::path> all(strs.begin(), strs.end());  // planted
    v.insert(v.end(), strs.begin(), strs.end());          // planted
    (void)a, (void)b, (void)c, (void)buf, (void)longer, (void)d, (void)u, (void)all;
}
