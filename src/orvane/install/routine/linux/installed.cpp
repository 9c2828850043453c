#include "orvane/install/routine/linux/installed.hpp"

#include <set>
#include <system_error>

#include "orvane/install/routine/linux/folder_traces.hpp"
#include "orvane/install/routine/linux/unit_file.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// The program folders a reading names: the one above its working folder "app", the one of each program.
std::set<fs::path> named_folders(const ServiceReading& r) {
    std::set<fs::path> out;
    if (r.working_dir) {
        fs::path app = r.working_dir->lexically_normal();
        if (!app.has_filename()) app = app.parent_path();  // a trailing separator
        if (app.filename() == "app" && app.parent_path() != app) out.insert(app.parent_path());
    }
    for (const auto& program : r.programs)
        if (auto folder = folder_traces::named_program_folder({{program.string()}})) out.insert(*folder);
    return out;
}

std::string says(const ServiceReading& r) {
    if (r.doubt) return t("installer.routine.service_reading.doubt", {{"by", r.by}, {"doubt", *r.doubt}});
    std::string programs;
    for (const auto& p : r.programs) programs += (programs.empty() ? "" : ", ") + p.string();
    return t("installer.routine.service_reading.says",
             {{"by", r.by},
              {"folder", r.working_dir ? r.working_dir->string() : t("installer.routine.service_reading.none")},
              {"program", programs.empty() ? t("installer.routine.service_reading.none") : programs}});
}

std::string unclear(const std::vector<ServiceReading>& readings) {
    std::string all;
    for (const auto& r : readings) all += (all.empty() ? "" : "; ") + says(r);
    return t("installer.routine.service_unclear", {{"readings", all}});
}

// The files' reading; `name` is the unit's own name, that of the file its aliases lead to.
ServiceReading file_reading(const unit_file::Files& files, const std::string& name) {
    ServiceReading r;
    r.by = t("installer.routine.service_reading.files", {{"path", files.fragment ? files.fragment->string() : ""}});
    if (!files.dropins.empty()) {
        std::string list;
        for (const auto& d : files.dropins) list += (list.empty() ? "" : ", ") + d.string();
        r.by = t("installer.routine.service_reading.files_dropins",
                 {{"path", files.fragment ? files.fragment->string() : ""}, {"dropins", list}});
    }
    const auto settings = unit_file::read_all(files);
    if (!settings) {
        r.doubt = t("installer.routine.service_reading.unreadable");
        return r;
    }
    const auto read = unit_file::reading(*settings, unit_file::Identity{name, files.fragment.value_or(fs::path())});
    r.working_dir = read.working_dir;
    r.programs = read.programs;
    if (read.refused) {
        r.doubt = t("installer.routine.service_reading.refused", {{"setting", *read.refused}});
    } else if (read.unknown) {
        r.doubt = t("installer.routine.service_reading.unknown", {{"setting", *read.unknown}});
        r.offline_only = true;
    }
    return r;
}

// One property of the unit as systemd has it loaded: none when systemctl gives no answer, and `ran`
// false when it could not be started at all.
struct Shown {
    bool ran = true;
    std::optional<std::string> value;
};

Shown shown(const ServiceUnitDeps& deps, const std::string& property) {
    platform::CommandResult result;
    try {
        result = deps.execute->run({"systemctl", "show", "-p", property, "--value", deps.name});
    } catch (const std::exception&) {
        return {false, std::nullopt};
    }
    if (result.code == 127) return {false, std::nullopt};
    if (result.code != 0) return {};
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {true, out};
}

// The programs of systemctl's ExecStart value: "{ path=… ; argv[]=… ; … }" for each command.
std::vector<fs::path> shown_programs(const std::string& value) {
    std::vector<fs::path> out;
    for (std::size_t at = value.find("{ path="); at != std::string::npos; at = value.find("{ path=", at + 1)) {
        const auto start = at + 7;
        const auto end = value.find(" ; argv[]=", start);
        if (end == std::string::npos) break;
        out.push_back(platform::utf8_path(value.substr(start, end - start)));
    }
    return out;
}

// systemctl's DropInPaths value: the paths parted by blanks, each one that needs it in double quotes with
// a backslash before each '"', '\\', '`' and '$' ("/etc/…/orvane.service.d/10 my local.conf" quoted).
// None when the value is not so quoted.
std::optional<std::vector<fs::path>> shown_paths(std::string_view value) {
    std::vector<fs::path> out;
    while (!value.empty()) {
        std::string path;
        if (value.front() == '"') {
            std::size_t i = 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                path += value[i];
            }
            if (i == value.size()) return std::nullopt;
            value.remove_prefix(i + 1);
        } else {
            const auto end = std::min(value.find(' '), value.size());
            path = std::string(value.substr(0, end));
            value.remove_prefix(end);
        }
        if (path.empty() || path.front() != '/') return std::nullopt;
        out.push_back(platform::utf8_path(path));
        if (value.empty()) break;
        if (value.front() != ' ') return std::nullopt;
        value.remove_prefix(1);
    }
    return out;
}

// The folder a reading names, or the refusal when it names two.
ServiceUnit judged(ServiceUnit u, const std::vector<ServiceReading>& all) {
    const auto folders = named_folders(*u.reading);
    if (folders.size() > 1)
        u.problem = unclear(all);
    else if (folders.size() == 1)
        u.folder = *folders.begin();
    return u;
}

}  // namespace

ServiceUnit service_unit(const ServiceUnitDeps& deps) {
    ServiceUnit u;
    const Shown state = deps.systemd ? shown(deps, "LoadState") : Shown{false, std::nullopt};
    // Without a systemctl to ask, the files are all there is.
    if (state.ran) {
        ServiceReading s;
        s.by = t("installer.routine.service_reading.systemd");
        if (state.value && *state.value == "not-found") return u;
        u.present = true;
        // A masked unit is the administrator's choice, undone by unmasking, not by an edit of the unit.
        if (state.value && *state.value == "masked") {
            // A plain unmask leaves a mask made with --runtime in place.
            const auto file_state = shown(deps, "UnitFileState").value;
            const bool runtime = file_state && *file_state == "masked-runtime";
            u.problem =
                t("installer.routine.service_masked",
                  {{"command", std::string("sudo systemctl unmask ") + (runtime ? "--runtime " : "") + deps.name}});
            return u;
        }
        if (!state.value || *state.value != "loaded") {
            s.doubt = state.value ? t("installer.routine.service_reading.load_state", {{"state", *state.value}})
                                  : t("installer.routine.service_reading.no_answer");
            u.problem = unclear({s});
            return u;
        }
        const auto wd = shown(deps, "WorkingDirectory").value;
        const auto exec = shown(deps, "ExecStart").value;
        const auto fragment = shown(deps, "FragmentPath").value;
        const auto dropins = shown(deps, "DropInPaths").value;
        const auto id = shown(deps, "Id").value;  // an alias's unit has the name of the file it leads to
        if (!wd || !exec || !fragment || !dropins || !id) {
            s.doubt = t("installer.routine.service_reading.no_answer");
            u.problem = unclear({s});
            return u;
        }
        // "!" marks a folder that may be missing, "~" the account's home.
        std::string folder = *wd;
        if (!folder.empty() && folder.front() == '!') folder.erase(0, 1);
        if (!folder.empty() && folder != "~") s.working_dir = platform::utf8_path(folder);
        s.programs = shown_programs(*exec);
        u.reading = s;
        std::vector<ServiceReading> all = {s};
        // The files systemd loaded it from, read by its rules: an edit it has not loaded yet, or a reader
        // that takes them otherwise, shows as another folder. A unit file already deleted (an uninstall
        // stopped before its daemon-reload) says nothing against it.
        std::error_code ec;
        const fs::path file = platform::utf8_path(*fragment);
        if (!fragment->empty() && fs::exists(fs::symlink_status(file, ec))) {
            const auto paths = shown_paths(*dropins);
            if (!paths) {
                s.doubt = t("installer.routine.service_reading.no_answer");
                u.problem = unclear({s});
                return u;
            }
            const ServiceReading f = file_reading(unit_file::Files{file, *paths, *id}, *id);
            all.push_back(f);
            if (!f.offline_only && (f.doubt || named_folders(f) != named_folders(s))) {
                u.problem = unclear(all);
                return u;
            }
        }
        return judged(u, all);
    }
    const auto files = unit_file::find(deps.search, deps.name);
    if (!files.fragment) return u;
    u.present = true;
    u.reading = file_reading(files, files.id);
    if (u.reading->doubt) {
        u.problem = unclear({*u.reading});
        return u;
    }
    return judged(u, {*u.reading});
}

std::optional<fs::path> unit_program_dir(const fs::path& unit) {
    const auto u = service_unit(ServiceUnitDeps{{unit.parent_path()}, unit.filename().string(), false, nullptr});
    return u.problem ? std::nullopt : u.folder;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    try {
        return paths::resolve_path(a) == paths::resolve_path(b);
    } catch (const std::exception&) {
        return a.lexically_normal() == b.lexically_normal();
    }
}

std::string installed_elsewhere_text(const fs::path& other, const fs::path& install) {
    const std::string where = other.string();
    return t(read_manifest(other) ? "installer.routine.installed_elsewhere" : "installer.routine.left_elsewhere",
             {{"where", where}, {"path", install.string()}, {"folder", platform::shell_word(where)}});
}

}  // namespace orvane::install::routine
