/*
 * Takes over the single file a release was started from and copies out of it the files it carries
 * for later. adopt_environment fills one record shared behind a mutex, and the public functions
 * answer from it, so until it has run they find nothing. They hold the lock only while copying a
 * value out, and read the file afterwards. Index and content are read at explicit offsets, so
 * these reads do not depend on the shared descriptor's position.
 */
#include "orvane/install/onefile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "onefile/index.hpp"
#include "orvane/interruption.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::onefile {

namespace {

// A descriptor is only kept together with a path, but a path may stand without a descriptor. Then
// program() answers while the functions that need the file's content give nothing. The descriptor
// is a plain int that nothing here closes.
struct Adopted {
    std::optional<std::filesystem::path> program;
    int fd = -1;
};

// Hold this whenever adopted() is touched. Both are function-local statics, made at first use, so
// they do not depend on the initialisation order of other files.
std::mutex& mu() {
    static std::mutex m;
    return m;
}
Adopted& adopted() {
    static Adopted a;
    return a;
}

void read_at(int fd, void* buf, std::size_t n, std::uint64_t off) {
    if (!posix::read_all_at(fd, buf, n, static_cast<off_t>(off), "the installer file"))
        throw std::runtime_error(::orvane::onefile::damaged());
}

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Copies one file out of the single file into a new file `name` below `dirfd`; removed again on failure.
void copy_out(int self, int dirfd, const LaterFile& f, const std::filesystem::path& shown) {
    // Created with mode 0600, and given its final mode only once the digest matches. A failure
    // here throws before the try block, so a file that already had this name is not removed by the
    // clean-up.
    posix::UniqueFd out = posix::create_new_at(dirfd, f.name.c_str(), 0600);
    if (!out) posix::throw_errno(errno, "cannot create", shown);
    try {
        std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("no SHA-256 digest available");
        std::vector<unsigned char> buf(1 << 20);
        std::uint64_t done = 0;
        while (done < f.size) {
            interruption::check();
            // The last block is cut to what remains: 2.5 MiB are read as 1 MiB, 1 MiB and 512 KiB.
            // An empty file skips the loop and is still checked, against the digest of no data.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), f.size - done));
            read_at(self, buf.data(), n, f.offset + done);
            // The digest is taken from the same buffer that is written out, so no second read of
            // the file is needed.
            EVP_DigestUpdate(md.get(), buf.data(), n);
            posix::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), n), shown);
            done += n;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(md.get(), digest, &len);
        if (::orvane::onefile::hex(digest, len) != f.sha256)
            throw std::runtime_error(::orvane::onefile::damaged(f.name));
        // The mask can only take bits away: 0755 becomes 0644, and 0600 stays 0600.
        if (::fchmod(out.get(), f.mode & 0644) != 0) posix::throw_errno(errno, "cannot set the mode of", shown);
    } catch (...) {
        (void)::unlinkat(dirfd, f.name.c_str(), 0);
        throw;
    }
}

}  // namespace

void detail::use_carried_fonts(const std::filesystem::path& folder, const std::filesystem::path& system_config) {
    // A variable that is set counts as the caller's choice even when its value is empty.
    if (folder.empty() || ::getenv("FONTCONFIG_FILE") || ::getenv("FONTCONFIG_PATH")) return;
    struct stat st {};
    if (::stat(system_config.c_str(), &st) == 0) return;
    const std::filesystem::path own = folder / "fonts" / "fonts.conf";
    if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::setenv("FONTCONFIG_FILE", own.c_str(), 1);
}

void adopt_environment() {
    std::error_code ec;
    Adopted found;
    const char* v = ::getenv(PROGRAM_ENV);
    // A relative path is ignored, and the descriptor with it, because the descriptor is only
    // looked at when the path was accepted.
    const bool named = v && v[0] == '/';
    const char* fd_text = ::getenv(::orvane::onefile::FD_ENV);
    if (named && fd_text) {
        int fd = -1;
        const std::string_view t(fd_text);
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), fd);
        struct stat st {};
        // The whole text must be a number, so "7x" is refused, and 0 to 2 are left out as the
        // standard streams. Setting FD_CLOEXEC is part of the test: a descriptor that cannot be
        // closed for children is not adopted.
        if (ec == std::errc() && end == t.data() + t.size() && fd > 2 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
            found.fd = fd;
    }
    // With the descriptor the path is only the file's name: whatever stands there now (someone who can
    // change its folder may have swapped it since) changes nothing.
    struct stat st {};
    if (named && (found.fd >= 0 || (::stat(v, &st) == 0 && S_ISREG(st.st_mode))))
        found.program = std::filesystem::path(v);
    ::unsetenv(PROGRAM_ENV);
    ::unsetenv(::orvane::onefile::FD_ENV);
    // The unpack folder is the one the running program lies in. If the link cannot be read, the
    // path is empty and use_carried_fonts returns at once.
    if (found.program) detail::use_carried_fonts(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path());
    std::lock_guard<std::mutex> lock(mu());
    adopted() = std::move(found);
}

std::optional<std::filesystem::path> program() {
    std::lock_guard<std::mutex> lock(mu());
    return adopted().program;
}

posix::UniqueFd reopen_program() {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mu());
        fd = adopted().fd;
    }
    if (fd < 0) {
        errno = ENOENT;
        return posix::UniqueFd();
    }
    // Opened anew through the descriptor, so the copy has an offset of its own and the same file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    posix::UniqueFd again(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (again) return again;
    // Without /proc: the same open file, from its start (its other readers read at given offsets).
    posix::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // A duplicate shares its offset with the original, so it may stand anywhere and has to be
    // rewound. If that fails, the caller gets an empty descriptor and not one that starts midway.
    if (dup && ::lseek(dup.get(), 0, SEEK_SET) != 0) dup.reset();
    return dup;
}

std::vector<LaterFile> detail::later_files(int fd) {
    namespace of = ::orvane::onefile;
    struct stat st {};
    if (::fstat(fd, &st) != 0) posix::throw_errno(errno, "cannot read the installer file");
    // The index reader gets the file's size and a callback that reads at offsets, so it needs no
    // descriptor of its own.
    const of::Index index =
        of::read_index(static_cast<std::uint64_t>(st.st_size),
                       [fd](void* buf, std::size_t n, std::uint64_t off) { read_at(fd, buf, n, off); });
    std::vector<LaterFile> out;
    for (const auto& e : index.entries)
        if (of::is_lazy(e)) out.push_back(LaterFile{e.path, e.offset, e.size, e.mode, e.sha256});
    return out;
}

std::vector<std::string> detail::unpack_later_files(int fd, const std::filesystem::path& folder) {
    const std::vector<LaterFile> files = later_files(fd);
    // The folder is opened once, and the checks and creations below go through this descriptor, so
    // they all concern the same folder even if its path changes meanwhile.
    posix::UniqueFd dir = posix::open_folder(folder);
    if (!dir) posix::throw_errno(errno, "cannot open", folder);
    std::vector<std::string> names;
    for (const auto& f : files) {
        struct stat st {};
        // Links are not followed, so a link under one of these names counts as unexpected and
        // throws, as does a file of another size.
        if (::fstatat(dir.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Put there by an earlier call of this run: a private folder holds nobody else's files.
            if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size)
                throw std::runtime_error("unexpected file in the unpack folder: " + f.name);
        } else {
            copy_out(fd, dir.get(), f, folder / f.name);
        }
        // Names are gathered for files found in place as well as for new ones, so a repeated call
        // gives the same list.
        names.push_back(f.name);
    }
    return names;
}

std::vector<LaterFile> later_files() {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mu());
        fd = adopted().fd;
    }
    if (fd < 0) return {};
    return detail::later_files(fd);
}

std::vector<std::string> unpack_later_files(const std::filesystem::path& folder) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mu());
        fd = adopted().fd;
    }
    // Without a descriptor the folder is not even opened, so an unusable path raises no error in
    // that case.
    if (fd < 0) return {};
    return detail::unpack_later_files(fd, folder);
}

}  // namespace orvane::install::onefile
