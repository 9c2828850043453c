#include "orvane/install/routine/records.hpp"

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <memory>

#include "orvane/install/eula.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/telemetry/files.hpp"
#include "orvane/text_forms.hpp"

#if defined(_WIN32)
#include "orvane/platform/files.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/private_folder.hpp"
#include "orvane/posix/unique_fd.hpp"
#endif

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// A link or a file on the way: nothing is written through it.
struct NotARealFolder {
    fs::path path;
};

#if defined(_WIN32)

// A path that exists but is not a real folder (a link or junction, a file) must never be written through.
bool exists_but_not_a_folder(const fs::path& p) {
    try {
        const platform::EntryKind kind = platform::entry_kind(p);
        return kind != platform::EntryKind::missing && kind != platform::EntryKind::folder;
    } catch (const std::system_error&) {
        return false;
    }
}

// Windows has no descriptor links to pin the folder with; the service account's folder is checked by name.
void hand_over_lock(const fs::path& data, const Owner& owner, int) {
    try {
        if (platform::entry_kind(telemetry::telemetry_dir(data)) != platform::EntryKind::folder) return;
        telemetry::hand_over_lock(data, owner);
    } catch (const std::system_error&) {}
}

#else

// A path that exists but is not a real folder (a link, a file) must never be written through.
bool exists_but_not_a_folder(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

bool proc_fd_links() {
    static const bool present = [] {
        struct stat st {};
        return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
    }();
    return present;
}

// The service account owns the data folder and may swap its entries while we write as root. So the data
// folder and its telemetry folder are opened once, without following links, and the consent write reaches
// that open folder through a private folder whose only entry "telemetry" leads to the descriptor.
class PinnedTelemetry {
public:
    PinnedTelemetry(const PinnedTelemetry&) = delete;
    PinnedTelemetry& operator=(const PinnedTelemetry&) = delete;
    ~PinnedTelemetry() { release(); }

    // Throws NotARealFolder for a link or a file on the way, std::system_error for other failures; a
    // failure leaves neither a descriptor nor a private folder behind.
    explicit PinnedTelemetry(const fs::path& data, int data_fd = -1) {
        const posix::UniqueFd dfd =
            data_fd >= 0 ? posix::UniqueFd(::fcntl(data_fd, F_DUPFD_CLOEXEC, 0)) : posix::open_folder(data);
        if (!dfd) {
            if (errno == ELOOP || errno == ENOTDIR) throw NotARealFolder{data};
            posix::throw_errno(errno, data);
        }
        const fs::path folder = telemetry::telemetry_dir(data);
        tele_ = posix::open_folder_at(dfd.get(), "telemetry");
        if (!tele_ && errno == ENOENT) {
            if (::mkdirat(dfd.get(), "telemetry", 0750) != 0 && errno != EEXIST) posix::throw_errno(errno, folder);
            tele_ = posix::open_folder_at(dfd.get(), "telemetry");
        }
        if (!tele_) {
            if (errno == ELOOP || errno == ENOTDIR) throw NotARealFolder{folder};
            posix::throw_errno(errno, folder);
        }
        // Named for its run, so that the tidy-up of a later run can clear it when this run is killed.
        shim_ =
            std::make_unique<posix::PrivateFolder>(system_temp(), [] { return posix::run_name("orvane-consent-"); });
        const std::string target = "/proc/self/fd/" + std::to_string(tele_.get());
        if (::symlinkat(target.c_str(), shim_->fd(), "telemetry") != 0) {
            const int err = errno;
            const fs::path where = shim_->path();
            release();
            posix::throw_errno(err, where);
        }
        shown_ = shim_->fd_path();
    }

    // The folder to hand to the consent write in place of the data folder: the private folder through
    // its descriptor, so its name in the temporary folder plays no part.
    const fs::path& data_dir() const { return shown_; }

private:
    void release() noexcept {
        if (shim_) {
            (void)::unlinkat(shim_->fd(), "telemetry", 0);
            shim_->remove();
            shim_.reset();
        }
        tele_.reset();
    }
    static fs::path system_temp() {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        return ec ? fs::path("/tmp") : tmp;
    }
    posix::UniqueFd tele_;
    std::unique_ptr<posix::PrivateFolder> shim_;
    fs::path shown_;
};

// Through the pinned telemetry folder, and only when one is there: nothing is created for this.
void hand_over_lock(const fs::path& data, const Owner& owner, int data_fd) {
    struct stat st {};
    const bool there = data_fd >= 0 ? ::fstatat(data_fd, "telemetry", &st, AT_SYMLINK_NOFOLLOW) == 0
                                    : ::lstat(telemetry::telemetry_dir(data).c_str(), &st) == 0;
    if (!proc_fd_links() || !there || !S_ISDIR(st.st_mode)) return;
    try {
        PinnedTelemetry pinned(data, data_fd);
        telemetry::hand_over_lock(pinned.data_dir(), owner);
    } catch (const NotARealFolder&) {
    } catch (const std::system_error&) {}
}

#endif  // _WIN32

}  // namespace

namespace {

// The path through which the records reach the data folder: the held folder itself when there is one.
fs::path data_way(const fs::path& data, int data_fd) {
#if defined(_WIN32)
    (void)data_fd;
    return data;
#else
    return data_fd >= 0 ? fs::path("/proc/self/fd/" + std::to_string(data_fd)) : data;
#endif
}

}  // namespace

std::optional<fs::path> record_eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload,
                                    Log& log, const std::optional<Owner>& owner, int data_fd) {
    const fs::path way = data_way(data, data_fd);
    auto text = eula::find_text(payload);
    if (!text) {
        log.warn("the licence agreement text was not found, so its acceptance is not recorded");
        return std::nullopt;
    }
    auto ident = eula::identity(*text);
    if (!eula::installer_should_record(way, ident, a.action())) {
        log.info("the licence agreement changed in this beta update; the app asks the user to accept it");
        return eula::record_path(data);
    }
    if (data_fd < 0 && exists_but_not_a_folder(data))
        throw InstallError("the data folder " + data.string() + " is not a real folder; nothing is written into it");
    double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    (void)eula::record(way, ident, "installer (" + a.action() + ")", at, detail::_version(), owner);
    return eula::record_path(data);
}

std::vector<fs::path> record_consent(const Answers& a, const fs::path& data, Log& log,
                                     const std::optional<Owner>& owner, int data_fd) {
    if (a.action() == "uninstall") return {};
    std::vector<std::pair<std::string, bool>> ordered;
    telemetry::Changes changes;
    for (const auto& [field, kind] : CONSENT_FIELDS) {
        std::optional<bool> v = a.consent_field(field);
        if (!v && a.action() != "install") continue;
        ordered.emplace_back(std::string(kind), v.value_or(false));
        changes[std::string(kind)] = v.value_or(false);
    }
    if (ordered.empty()) {
        // An earlier install may have left root's lock file, which the service cannot open for its lock.
        if (owner) hand_over_lock(data, *owner, data_fd);
        return {};
    }
    std::string by = telemetry::is_by_value(a.consent_by()) ? a.consent_by() : "installer-headless";
    fs::path folder = telemetry::telemetry_dir(data);
    auto not_real = [&](const fs::path& p) {
        log.warn("could not record the data sharing choices: " + p.string() + " is not a real folder");
        return std::vector<fs::path>{};
    };
    if (data_fd < 0) {
        if (exists_but_not_a_folder(data)) return not_real(data);
        if (exists_but_not_a_folder(folder)) return not_real(folder);
    }
    try {
#if defined(_WIN32)
        (void)telemetry::write(data, changes, by, std::nullopt, owner);
#else
        struct stat st {};
        if (data_fd >= 0 || (proc_fd_links() && ::lstat(data.c_str(), &st) == 0)) {
            PinnedTelemetry pinned(data, data_fd);
            (void)telemetry::write(pinned.data_dir(), changes, by, std::nullopt, owner);
        } else {
            // No data folder yet (nobody can have planted anything in it), or no descriptor links here.
            (void)telemetry::write(data, changes, by, std::nullopt, owner);
        }
#endif
    } catch (const NotARealFolder& e) {
        return not_real(e.path);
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
    if (owner) return {folder};
    return {folder, telemetry::path(data)};
}

}  // namespace orvane::install::routine
