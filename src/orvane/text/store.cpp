#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/logging.hpp"
#include "orvane/text/catalog.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/text/detail/store.hpp"
#include "orvane/text/sources.hpp"

namespace orvane::text::detail {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<const Snapshot> empty_snapshot() {
    return std::make_shared<const Snapshot>(Snapshot{std::make_shared<const Texts>(), std::nullopt});
}

struct Catalog {
    std::mutex lock;  // serialises loads; lookups never take it

    // The published state. Its own small lock is held only to copy or swap the pointer, never while a
    // load reads files, so a lookup never waits for a reload.
    std::mutex state_mu;
    std::shared_ptr<const Snapshot> state = empty_snapshot();

    std::shared_ptr<const Snapshot> current() {
        std::lock_guard g(state_mu);
        return state;
    }
    void publish(std::shared_ptr<const Snapshot> next) {
        {
            std::lock_guard g(state_mu);
            state.swap(next);
        }
        // `next` now holds the old state; it is released here, outside the lock.
    }

    std::mutex warned_mu;
    std::set<std::string> warned;

    std::mutex failed_mu;
    std::optional<Signature> failed_sig;
};

Catalog& cat() {
    static Catalog c;
    return c;
}

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = orvane::logger("orvane.text");
    return l;
}

// The whole file as text: strict UTF-8, line ends folded to line feeds. Opened without blocking, so a
// FIFO or a device under the name cannot hang the lookup that loads the catalogue. What cannot be read
// is an operating-system error whose message names the file and says why in words of ours.
std::string read_catalog_file(const fs::path& file) {
    file_read::Failure failure;
    std::optional<std::string> bytes = file_read::read_regular(file, CATALOG_FILE_LIMIT, &failure, true);
    if (!bytes) {
        std::string why;
        if (failure.err == EISDIR)
            why = "it is a folder";
        else if (failure.not_regular)
            why = "it is not a regular file (a pipe, a device or a socket)";
        else if (failure.too_large)
            why = "it is larger than " + std::to_string(CATALOG_FILE_LIMIT / (1024 * 1024)) + " MiB";
        else
            why = std::generic_category().message(failure.err);
        throw OSError(failure.err, "cannot read the catalogue file " + file.string() + ": " + why);
    }
    try {
        return text_forms::fold_newlines(text_forms::decode_utf8(*bytes));
    } catch (const DecodeError& e) {
        throw DecodeError(file.string() + ": " + e.what());
    }
}

std::string plugin_prefix(const fs::path& file) {
    std::string name = file.filename().string();
    return name.substr(0, name.find('.')) + ".";
}

}  // namespace

std::shared_ptr<const Snapshot> snapshot() { return cat().current(); }

void ensure() {
    if (!snapshot()->sig) load();
}

std::shared_ptr<const Snapshot> ensured() {
    auto snap = snapshot();
    if (snap->sig) return snap;
    load();
    return snapshot();
}

Signature signature(const std::vector<fs::path>& files) {
    Signature sig;
    sig.reserve(files.size());
    for (const auto& f : files) {
#if defined(_WIN32)
        std::error_code ec;
        const auto when = fs::last_write_time(f, ec);
        if (ec) continue;  // vanished or unreadable: left out
        const auto size = fs::file_size(f, ec);
        if (ec) continue;
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        sig.push_back(FileStamp{f.string(), ns, static_cast<std::int64_t>(size)});
#else
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) continue;  // vanished or unreadable: left out
        // A pipe's or a terminal's times move with what passes through it, not with any text: such a
        // file, never read, keeps one stamp, so it does not reload (and report) the catalogue again.
        if (!S_ISREG(st.st_mode)) {
            sig.push_back(FileStamp{f.string(), 0, 0});
            continue;
        }
        std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        sig.push_back(FileStamp{f.string(), ns, static_cast<std::int64_t>(st.st_size)});
#endif
    }
    return sig;
}

Signature load() {
    auto files = catalog_files(SOURCE_LANG);
    auto sig = signature(files);

    Catalog& c = cat();
    std::lock_guard guard(c.lock);
    auto current = c.current();
    if (current->sig && *current->sig == sig) return sig;

    auto texts = std::make_shared<Texts>();
    for (const auto& file : files) {
        const std::string surface = surface_of(file);
        const bool plugin = surface == PLUGIN_SURFACE;
        ParsedFile parsed;
        try {
            parsed = parse(read_catalog_file(file), file.string());
        } catch (const std::exception& e) {
            // CatalogError, DecodeError and operating-system errors: a program file fails the load.
            if (!plugin) throw;
            log()->error("text catalog: skipping plugin file {}: {}", file.string(), e.what());
            continue;
        }
        const std::string prefix = plugin ? plugin_prefix(file) : std::string();
        for (auto& entry : parsed.entries) {
            auto found = texts->entries.find(entry.key);
            if (plugin && (entry.key.compare(0, prefix.size(), prefix) != 0 || found != texts->entries.end())) {
                log()->error("text catalog: {}:{}: {} is not this plugin's own key, ignored", file.string(), entry.line,
                             entry.key);
                continue;
            }
            if (found != texts->entries.end())
                throw CatalogError(file.string() + ":" + std::to_string(entry.line) + ": " + entry.key +
                                   " is already defined in " + found->second.file);
            texts->values.emplace(entry.key, entry.value);
            texts->surface.emplace(entry.key, surface);
            std::string key = entry.key;
            texts->entries.emplace(std::move(key), std::move(entry));
        }
    }

    const bool first = !current->sig;
    const std::size_t keys = texts->values.size();
    c.publish(std::make_shared<const Snapshot>(Snapshot{std::move(texts), sig}));
    {
        std::lock_guard fl(c.failed_mu);
        c.failed_sig.reset();
    }
    {
        std::lock_guard wl(c.warned_mu);
        c.warned.clear();
    }
    if (first)
        log()->info("text catalog: {} ({} files, {} keys)", "loaded", files.size(), keys);
    else
        log()->warn("text catalog: {} ({} files, {} keys)", "reloaded after a file change", files.size(), keys);
    return sig;
}

bool strict() { return std::getenv(STRICT_VARIABLE) != nullptr; }

void missing(const std::string& description) {
    if (strict()) throw MissingText(description);
    Catalog& c = cat();
    std::lock_guard wl(c.warned_mu);
    if (!c.warned.insert(description).second) return;
    log()->warn("text catalog: missing {}", description);
}

void forget_signature() {
    Catalog& c = cat();
    auto current = c.current();
    c.publish(std::make_shared<const Snapshot>(Snapshot{current->texts, std::nullopt}));
}

void reset_store() {
    Catalog& c = cat();
    std::lock_guard guard(c.lock);
    c.publish(empty_snapshot());
    {
        std::lock_guard wl(c.warned_mu);
        c.warned.clear();
    }
    std::lock_guard fl(c.failed_mu);
    c.failed_sig.reset();
}

}  // namespace orvane::text::detail

namespace orvane::text {

Signature refresh() {
    using namespace detail;
    try {
        return load();
    } catch (const std::exception& e) {
        std::optional<Signature> state;
        try {
            state = signature(catalog_files(SOURCE_LANG));
        } catch (...) {
            // The state cannot be told: report it under the empty signature so it is still logged once.
            state = Signature{};
        }
        bool report = false;
        {
            Catalog& c = cat();
            std::lock_guard fl(c.failed_mu);
            if (state != c.failed_sig) {
                c.failed_sig = state;
                report = true;
            }
        }
        if (report) log()->error("text catalog: reload failed, keeping the previous text and retrying: {}", e.what());
        auto snap = snapshot();
        return snap->sig ? *snap->sig : Signature{};
    }
}

}  // namespace orvane::text
