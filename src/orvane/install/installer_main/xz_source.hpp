#pragma once
// Opening the payload archive for the unpack. An xz archive is decoded by liblzma's multi-threaded
// decoder (a payload written in many blocks decodes on every core; a single-block one as before) and
// libarchive reads the tar from it; any other archive is opened by libarchive itself.
#include <filesystem>
#include <memory>

struct archive;

namespace orvane::install::installer_main::detail {

class XzSource;

// What keeps an opened archive's source alive; it must outlive the reading (destroy it after
// archive_read_free).
struct ArchiveSource {
    ArchiveSource();
    ~ArchiveSource();
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;
    std::unique_ptr<XzSource> xz;
};

// Opens `archive` for reading through `a`, as archive_read_open_filename does (ARCHIVE_OK or an
// error left in `a`).
int open_archive(struct archive* a, const std::filesystem::path& archive, ArchiveSource& source);

// Decoding threads for an xz payload: the machine's cores, at most 16.
unsigned decoder_threads();

}  // namespace orvane::install::installer_main::detail
