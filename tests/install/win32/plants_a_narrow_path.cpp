// Narrow text made into a path in every form people write, and the narrow file calls, for the narrow-path
// checks' own test: the source check and the check of what is compiled must between them find each line
// marked "planted", and nothing else. Compiled into no program.
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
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

// Forms whose spelling the source check does not know: only what they compile to shows them.
void planted_in_what_is_compiled(const std::string& s, const char* cp, const std::vector<std::string>& strs,
                                 fs::path& p) {
    char name[64] = {};
    char small[16] = {};
    fs::path n1(name);                             // planted: a char array of another size
    std::ifstream byname(name);                    // planted
    fs::path n2 = p / name;                        // planted
    p /= small;                                    // planted
    std::pair<int, fs::path> pr(1, s);             // planted: inside a template whose first argument is no path
    std::pair<std::string, fs::path> named(s, s);  // planted
    std::tuple<int, fs::path> tp(1, s);            // planted
    std::tuple<int, int, fs::path> tp3(1, 2, cp);  // planted
    std::map<std::string, fs::path> m;
    m.emplace(s, s);                      // planted
    m.try_emplace(s, s);                  // planted
    m.insert_or_assign(s, s);             // planted
    std::variant<int, fs::path> var = s;  // planted
    var = cp;                             // planted
    std::vector<fs::path> v;
    std::copy(strs.begin(), strs.end(), std::back_inserter(v));  // planted
    std::unordered_map<int, fs::path> um;
    um.emplace(1, s);  // planted
    std::optional<std::pair<int, fs::path>> op;
    op.emplace(1, s);  // planted
    std::deque<std::pair<int, fs::path>> dq;
    dq.emplace_back(1, s);  // planted
    std::list<std::tuple<int, fs::path>> lt;
    lt.emplace_back(1, s);                                         // planted
    auto made = std::make_unique<std::pair<int, fs::path>>(1, s);  // planted
    FILE* f = fopen(cp, "rb");                                     // planted: a narrow C or Win32 file call
    HANDLE h = CreateFileA(cp, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);  // planted
    struct _stat st {};
    _stat(cp, &st);  // planted
    struct stat st2 {};
    ::stat(cp, &st2);                // planted
    std::remove(cp);                 // planted
    std::rename(cp, cp);             // planted
    HMODULE lib = LoadLibraryA(cp);  // planted
    char module[100];
    GetModuleFileNameA(nullptr, module, 100);    // planted
    _access(cp, 0);                              // planted
    DeleteFileA(cp);                             // planted
    GetFileAttributesA(cp);                      // planted
    CreateDirectoryA(cp, nullptr);               // planted
    GetFullPathNameA(cp, 100, module, nullptr);  // planted
    SetCurrentDirectoryA(cp);                    // planted
    FILE* again = std::freopen(cp, "rb", f);     // planted
    // Constants of the program's own are ASCII: no finding.
    fs::path fixed = fs::path("C:\\Program Files") / "Orvane";
    std::ifstream known("C:\\Windows\\win.ini");
    (void)n1, (void)n2, (void)h, (void)lib, (void)made, (void)again;
}
