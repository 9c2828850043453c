#include "orvane/install/routine/records.hpp"

#include <sys/stat.h>

#include <chrono>

#include "orvane/install/eula.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/telemetry/files.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// A path that exists but is not a real folder (a link, a file) must never be written through.
bool exists_but_not_a_folder(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> record_eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload,
                                    Log& log) {
    auto text = eula::find_text(payload);
    if (!text) {
        log.warn("the licence agreement text was not found, so its acceptance is not recorded");
        return std::nullopt;
    }
    auto ident = eula::identity(*text);
    if (!eula::installer_should_record(data, ident, a.action())) {
        log.info("the licence agreement changed in this beta update; the app asks the user to accept it");
        return eula::record_path(data);
    }
    if (exists_but_not_a_folder(data))
        throw InstallError("the data folder " + data.string() + " is not a real folder; nothing is written into it");
    double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    (void)eula::record(data, ident, "installer (" + a.action() + ")", at, _version());
    return eula::record_path(data);
}

std::vector<fs::path> record_consent(const Answers& a, const fs::path& data, Log& log) {
    if (a.action() == "uninstall") return {};
    std::vector<std::pair<std::string, bool>> ordered;
    telemetry::Changes changes;
    for (const auto& [field, kind] : CONSENT_FIELDS) {
        std::optional<bool> v = a.consent_field(field);
        if (!v && a.action() != "install") continue;
        ordered.emplace_back(std::string(kind), v.value_or(false));
        changes[std::string(kind)] = v.value_or(false);
    }
    if (ordered.empty()) return {};
    std::string by = telemetry::is_by_value(a.consent_by()) ? a.consent_by() : "installer-headless";
    fs::path folder = telemetry::telemetry_dir(data);
    if (exists_but_not_a_folder(data) || exists_but_not_a_folder(folder)) {
        log.warn("could not record the data sharing choices: " + folder.string() + " is not a real folder");
        return {};
    }
    try {
        (void)telemetry::write(data, changes, by);
    } catch (const std::system_error& e) {
        log.warn(std::string("could not record the data sharing choices: ") + e.what());
        return {};
    }
    std::string line = "Data sharing: ";
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (i) line += ", ";
        line += text_forms::lower(telemetry::summary_line(ordered[i].first, ordered[i].second));
    }
    log.info(line);
    // The lock file stays: the service program may hold a lock on it, and a new file would be a second lock.
    return {folder, telemetry::path(data)};
}

}  // namespace orvane::install::routine
