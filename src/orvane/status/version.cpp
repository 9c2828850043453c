#include "orvane/status/version.hpp"

#include <dlfcn.h>

#include <exception>
#include <regex>
#include <string_view>

#include "orvane/build_flavor.hpp"
#include "orvane/file_read.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status {

namespace fs = std::filesystem;
namespace tf = orvane::text_forms;

namespace detail {

std::string build_version(const std::function<std::string()>& flavour) {
    try {
        return flavour ? flavour() : std::string(build_flavor::VERSION);
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// HEAD and a loose reference hold one line; packed references one line per reference.
constexpr std::size_t REF_LIMIT = 64 * 1024;
constexpr std::size_t PACKED_REFS_LIMIT = 16 * file_read::RECORD_LIMIT;

// A whole file as trimmed UTF-8 text; nothing on any read or decoding failure, for a link, anything but
// a regular file and a file of more than `limit` bytes.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit = REF_LIMIT) {
    auto bytes = file_read::read_regular(path, limit);
    if (!bytes || !tf::is_valid_utf8(*bytes)) return std::nullopt;
    return tf::strip(*bytes);
}

// The first 12 characters (code points), or nothing for an empty text.
std::optional<std::string> abbreviated(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto wide = tf::to_u32(text);
    if (wide.size() > 12) wide.resize(12);
    return tf::to_utf8(wide);
}

// Whether `name` is a reference name we follow: under "refs/", relative, no empty, "." or ".."
// component, no back-slash.
bool acceptable_ref(const std::string& name) {
    if (name.rfind("refs/", 0) != 0 || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    std::string_view rest(name);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (rest.empty()) return false;
    }
    return true;
}

// Whether `path`, with links resolved, lies inside the folder `inside` (links resolved too).
bool lies_inside(const fs::path& path, const fs::path& inside) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return false;
    auto top = fs::canonical(inside, ec);
    if (ec) return false;
    auto [a, b] = std::mismatch(top.begin(), top.end(), real.begin(), real.end());
    return a == top.end() && b != real.end();
}

}  // namespace

std::optional<std::string> git_commit(const fs::path& root) {
    const fs::path git = root / ".git";
    auto head = read_text(git / "HEAD");
    if (!head) return std::nullopt;
    if (head->rfind("ref: ", 0) != 0) return abbreviated(*head);
    const std::string ref = head->substr(5);
    if (!acceptable_ref(ref)) return std::nullopt;
    const fs::path ref_file = git / ref;
    std::error_code ec;
    if (fs::is_regular_file(ref_file, ec)) {
        if (!lies_inside(ref_file, git)) return std::nullopt;
        auto text = read_text(ref_file);
        return text ? abbreviated(*text) : std::nullopt;
    }
    auto packed = read_text(git / "packed-refs", PACKED_REFS_LIMIT);
    if (!packed) return std::nullopt;
    for (const auto& line : tf::splitlines(*packed)) {
        auto fields = tf::split_space(line);
        if (fields.size() == 2 && fields[1] == ref) return abbreviated(fields[0]);
    }
    return std::nullopt;
}

std::string runtime_version() {
    // Inside the launcher the runtime is loaded into this process: ask it. Elsewhere, the runtime the
    // build targets.
    using GetVersion = const char* (*)();
    if (auto fn = reinterpret_cast<GetVersion>(::dlsym(RTLD_DEFAULT, "Py_GetVersion"))) {
        static const std::regex dotted(R"(^(\d+\.\d+\.\d+))");
        std::cmatch m;
        if (const char* text = fn(); text && std::regex_search(text, m, dotted)) return m[1].str();
    }
    return ORVANE_PYTHON_FULL_VERSION;
}

}  // namespace detail

const fs::path& program_root() {
    static const fs::path root = paths::default_install_root();
    return root;
}

const std::string& version() {
    static const std::string v = [] {
        auto text = detail::build_version();
        return text.empty() ? std::string("dev") : text;
    }();
    return v;
}

const std::optional<std::string>& start_commit() {
    static const std::optional<std::string> commit = [] {
        program_root();
        version();
        return detail::git_commit(program_root());
    }();
    return commit;
}

Json version_info() {
    Json v = Json::object();
    v["version"] = version();
    const auto& commit = start_commit();
    v["commit"] = commit ? Json(*commit) : Json(nullptr);
    v["runtime"] = detail::runtime_version();
    v["platform"] = std::string(platform::running_platform().name());
    return v;
}

}  // namespace orvane::status
