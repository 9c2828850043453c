/*
 * Keeps the helper's run record as one JSON document that is read, extended and replaced as a
 * whole. write_status carries the old rows over through read_status and stored_actions, and
 * status_summary reads the same document back in short form. An unusable file counts as an empty
 * object, so the next write starts a new history instead of failing.
 */
#include "orvane/endpoint/status_file.hpp"

#include <chrono>

#include "orvane/file_read.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/wall_clock.hpp"

namespace orvane::endpoint {

namespace fs = std::filesystem;

namespace {

// The file never holds more than a few kilobytes; anything far larger is not ours.
constexpr std::size_t READ_LIMIT = 4 << 20;

}  // namespace

std::vector<Json> stored_actions(const Json& doc) {
    if (!doc.is_object()) return {};
    auto it = doc.find("actions");
    if (it == doc.end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

// With the replace handler, invalid UTF-8 in a string, such as a system error text, becomes a
// replacement character; the default handler would throw.
std::string status_text(const Json& doc) { return doc.dump(1, ' ', true, Json::error_handler_t::replace); }

Json read_status(const fs::path& data_dir) {
    // The data folder is writable by the whole operators group: a link, FIFO, device, huge or deeply
    // nested file reads as no document.
    auto bytes = file_read::read_regular(data_dir / STATUS_FILE, READ_LIMIT);
    if (!bytes || !json_depth::parsable(*bytes)) return Json::object();
    std::optional<Json> doc = json_depth::parse_whole<Json>(*bytes);
    if (!doc || !doc->is_object()) return Json::object();
    return *doc;
}

Json write_status(const fs::path& data_dir, const std::vector<Json>& actions, const std::optional<std::string>& error,
                  const StatusFileDeps& deps) {
    const Json old = read_status(data_dir);
    std::vector<Json> rows = stored_actions(old);
    rows.insert(rows.end(), actions.begin(), actions.end());
    // Rows are in order of age, so the oldest go first: 18 stored and 5 new rows make 23, and the
    // first 3 are erased. The size test keeps end() - KEEP_ACTIONS from pointing before begin().
    if (rows.size() > KEEP_ACTIONS) rows.erase(rows.begin(), rows.end() - KEEP_ACTIONS);
    Json doc = Json::object();
    doc["last_run_unix"] = wall_seconds(deps.wall_clock);
    doc["last_error"] = error ? Json(*error) : Json(nullptr);
    doc["actions"] = Json::array();
    for (auto& row : rows) doc["actions"].push_back(std::move(row));
    atomic_write_text(data_dir / STATUS_FILE, status_text(doc));
    return doc;
}

Json status_summary(const fs::path& data_dir) {
    const Json doc = read_status(data_dir);
    const auto rows = stored_actions(doc);
    Json out = Json::object();
    out["installed"] = !doc.empty();
    // The document is const, and operator[] on a const object must not be given a missing key,
    // hence the contains test.
    out["last_run_unix"] = doc.contains("last_run_unix") ? doc["last_run_unix"] : Json(nullptr);
    out["last_error"] = doc.contains("last_error") ? doc["last_error"] : Json(nullptr);
    // write_status appends new rows at the end, so the last one is the newest.
    out["last_action"] = rows.empty() ? Json(nullptr) : rows.back();
    return out;
}

}  // namespace orvane::endpoint
