/*
 * Recognises the folders that earlier setup runs left behind, in three parts: where to look, what
 * a name says, and whether the contents fit. default_roots fills a Roots for the platform, and
 * items flattens it into the pairs to scan. match turns a folder name into a kind and perhaps a
 * process id; the kind selects the rules by which contents_ok, or a ContentsTally fed name by
 * name, judges the entries. Nothing here lists or deletes a folder. The patterns go through one
 * cache of compiled patterns, guarded by a mutex.
 */
#include "orvane/install/leftovers/records.hpp"

#include <algorithm>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "orvane/platform/platform.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/wall_clock.hpp"

namespace orvane::install::leftovers {

namespace {

// Compiled once per pattern text; ICU patterns may be shared between threads, matchers may not.
const icu::RegexPattern& compiled(std::string_view pattern) {
    // Held through the compile too, so two threads cannot both build the same new pattern. The
    // reference handed back stays valid after the unlock: no entry is erased, and each pattern
    // sits behind its own pointer.
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<icu::RegexPattern>, std::less<>> cache;
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(pattern);
    if (it != cache.end()) return *it->second;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), 0, parse,
        status));
    if (U_FAILURE(status) || !p) throw std::logic_error("bad leftover name pattern: " + std::string(pattern));
    return *cache.emplace(std::string(pattern), std::move(p)).first->second;
}

// Whole-name match; with `group1`, the first group's text when it took part.
bool matches(std::string_view pattern, std::string_view text, std::u32string* group1 = nullptr) {
    // fromUTF8 would put U+FFFD in place of broken bytes, and the pattern would then judge a name
    // the folder does not have.
    if (!text_forms::is_valid_utf8(text)) return false;
    // Must outlive the matcher, which refers to this string and does not copy it.
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(compiled(pattern).matcher(input, status));
    if (U_FAILURE(status) || !m) return false;
    const bool ok = m->matches(status);
    if (U_FAILURE(status) || !ok) return false;
    if (group1) {
        // For a pattern without a group this sets an error and the call answers false although the
        // text matched, so match asks for the group only where the pattern has one.
        const icu::UnicodeString g = m->group(1, status);
        if (U_FAILURE(status)) return false;
        std::string utf8;
        g.toUTF8String(utf8);
        *group1 = text_forms::to_u32(utf8);
    }
    return true;
}

// Decimal digits of any script; a value beyond the integer range stays at the largest one.
long long digits_value(const std::u32string& digits) {
    long long v = 0;
    for (char32_t c : digits) {
        const int d = text_forms::digit_value(c);
        if (d < 0) break;
        // Tested before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580 a 7 still fits and gives exactly LLONG_MAX; for an 8 the limit drops
        // to 922337203685477579 and the largest value is returned.
        if (v > (LLONG_MAX - d) / 10) return LLONG_MAX;
        v = v * 10 + d;
    }
    return v;
}

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

}  // namespace

const double STARTED = wall_seconds();

namespace detail {

bool full_match(std::string_view pattern, std::string_view text) { return matches(pattern, text); }

}  // namespace detail

std::vector<std::pair<std::string, fs::path>> Roots::items() const {
    std::vector<std::pair<std::string, fs::path>> out;
    const std::pair<std::string_view, const std::vector<fs::path>*> lists[] = {
        {ONEFILE, &onefile}, {PAYLOAD, &payload}, {UPDATE, &update}, {ROLLBACK, &rollback}, {CONSENT, &consent}};
    for (const auto& [kind, folders] : lists) {
        // Starts afresh for each kind: /tmp listed under both onefile and payload comes out twice,
        // but listed twice under onefile it comes out once.
        std::set<std::string> seen;
        for (const auto& folder : *folders) {
            if (!seen.insert(folder.string()).second) continue;
            out.emplace_back(std::string(kind), folder);
        }
    }
    return out;
}

namespace {

// The literal start of every name pattern: a name without it is no leftover, whatever the patterns say,
// so that the many other names of a temporary folder cost no pattern match.
constexpr std::string_view NAME_START = "orvane-";

// match turns away a name without NAME_START before trying a pattern, so a pattern that began
// otherwise could never match; the assertion below makes that a build error.
constexpr bool all_start_alike() {
    for (const auto& [kind, pattern] : NAMES)
        if (pattern.substr(0, NAME_START.size()) != NAME_START) return false;
    for (const auto& [kind, pattern] : NAMES_WITHOUT_PID)
        if (pattern.substr(0, NAME_START.size()) != NAME_START) return false;
    return true;
}
static_assert(all_start_alike(), "every leftover name pattern starts with NAME_START");

}  // namespace

std::optional<NameMatch> match(std::string_view name) {
    std::string_view base = name;
    // The size test comes first because a shorter name would make the subtraction wrap and substr
    // throw.
    if (base.size() >= REMOVING.size() && base.substr(base.size() - REMOVING.size()) == REMOVING)
        base.remove_suffix(REMOVING.size());
    if (base.substr(0, NAME_START.size()) != NAME_START) return std::nullopt;
    // For example, orvane-rollback-4711-1700000000-ab12.removing loses its suffix and gives
    // rollback with pid 4711; orvane-rollback-Ab3dE9 fits nothing here and gives rollback without
    // a pid in the second loop.
    for (const auto& [kind, pattern] : NAMES) {
        if (kind != PAYLOAD && kind != UPDATE) {
            std::u32string pid;
            if (matches(pattern, base, &pid)) return NameMatch{std::string(kind), digits_value(pid)};
        } else if (matches(pattern, base)) {
            return NameMatch{std::string(kind), std::nullopt};
        }
    }
    for (const auto& [kind, pattern] : NAMES_WITHOUT_PID)
        if (matches(pattern, base)) return NameMatch{std::string(kind), std::nullopt};
    return std::nullopt;
}

ContentsTally::ContentsTally(std::string_view kind, const std::optional<std::vector<std::string>>& reference)
    : kind_(kind) {
    if (reference) ref_ = std::set<std::string>(reference->begin(), reference->end());
}

void ContentsTally::add(std::string_view n) {
    ++count_;
    if (kind_ == PAYLOAD || kind_ == CONSENT) {
        only_ = only_ && n == (kind_ == PAYLOAD ? std::string_view("payload") : CONSENT_LINK);
        return;
    }
    if (kind_ == UPDATE || kind_ == ROLLBACK) {
        only_ = only_ && matches(kind_ == UPDATE ? UPDATE_FILE : ROLLBACK_FILE, n);
        return;
    }
    if (known_ && !(ref_ && ref_->count(std::string(n)))) known_ = false;
    if (!only_) return;  // its answer no longer turns on what is an entry or an archive
    const bool archive = std::find(ARCHIVES.begin(), ARCHIVES.end(), n) != ARCHIVES.end();
    const bool entry = !archive && matches(ONEFILE_ENTRY, n);
    archive_ = archive_ || archive;
    entry_ = entry_ || entry;
    only_ = archive || entry || matches(ONEFILE_FILE, n);
}

// Reports only what no later name can mend. A onefile folder must have lost both ways to pass, and
// a missing entry program or archive does not count yet, since it may still come.
bool ContentsTally::failed() const noexcept {
    if (kind_ == PAYLOAD || kind_ == CONSENT) return !only_ || count_ > 1;
    if (kind_ == UPDATE || kind_ == ROLLBACK) return !only_;
    return !only_ && !known_;
}

// An empty folder passes for every kind. A onefile folder passes when the reference holds all its
// names, or by its own rules: installer_entry.exe, payload.tar.gz and python3.dll pass together,
// but without the archive they need the reference.
bool ContentsTally::ok() const noexcept {
    if (count_ == 0) return true;
    if (kind_ == PAYLOAD || kind_ == CONSENT) return count_ == 1 && only_;
    if (kind_ == UPDATE || kind_ == ROLLBACK) return only_;
    return (known_ && ref_) || (only_ && entry_ && archive_);
}

bool contents_ok(std::string_view kind, const std::vector<std::string>& names,
                 const std::optional<std::vector<std::string>>& reference) {
    ContentsTally tally(kind, reference);
    // The set drops repeated names, which add would count again: payload given twice would bring
    // count_ to 2 and fail.
    for (const auto& n : std::set<std::string>(names.begin(), names.end())) tally.add(n);
    return tally.ok();
}

Roots default_roots(std::optional<std::string_view> platform, const std::optional<std::string>& system_dir,
                    const std::optional<std::string>& program_data, const std::optional<fs::path>& single_file) {
    const std::string_view plat = platform ? *platform : orvane::platform::running_platform().name();
    Roots r;
    if (plat == "win32") {
        if (!system_dir || system_dir->empty() || !program_data || program_data->empty()) return r;
        // A system_dir of C:\Windows\System32 gives C:\Windows\SystemTemp. The rollback and
        // consent lists stay empty on Windows, so neither kind is scanned for.
        const fs::path temp = (orvane::platform::WinPath(*system_dir).parent() / "SystemTemp").str();
        r.onefile = {temp};
        r.payload = {fs::path(*program_data)};
        r.update = {temp};
        return r;
    }
    if (plat.substr(0, 5) == "linux") {
        const fs::path tmp = system_temp_dir();
        r.onefile = {"/var/tmp", tmp};
        if (single_file && single_file->is_absolute() && single_file->has_parent_path())
            r.onefile.push_back(single_file->parent_path());
        r.payload = {tmp};
        r.rollback = {tmp};
        r.consent = {tmp};
    }
    return r;
}

}  // namespace orvane::install::leftovers
