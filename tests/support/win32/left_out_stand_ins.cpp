// Stand-ins for the modules that the Windows build leaves out of the object library (each needs a library
// with no MinGW build here, or POSIX-only calls), one section per module as the README lists them. The
// link check links the object library with these and the text forms' stand-in alone, so a call into any
// other module that is not built fails the link. What they give: none or nothing where the real module
// has nothing to say outside its own system (no single file, no carried files), else a refusal.
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/install/installer_main/payload.hpp"
#include "orvane/install/leftovers/cleanup.hpp"
#include "orvane/install/leftovers/records.hpp"
#include "orvane/install/onefile.hpp"
#include "orvane/install/windows_steps/dev_steps.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/posix/private_folder.hpp"

namespace {
[[noreturn]] void left_out(const char* module) {
    throw std::logic_error(std::string(module) + " is not part of the Windows build");
}
}  // namespace

// install/onefile.cpp (OpenSSL, POSIX descriptors): this run came from no single file.
namespace orvane::install::onefile {
void adopt_environment() {}
std::optional<std::filesystem::path> program() { return std::nullopt; }
std::vector<LaterFile> later_files() { return {}; }
std::vector<std::string> unpack_later_files(const std::filesystem::path&) { return {}; }
}  // namespace orvane::install::onefile

// install/installer_main/payload.cpp (libarchive, POSIX descriptors).
namespace orvane::install::installer_main {
const std::vector<std::string> ARCHIVE_NAMES;
std::vector<fs::path> payload_candidates(std::optional<fs::path>, std::optional<bool>, std::optional<fs::path>) {
    return {};
}
std::optional<fs::path> find_payload(std::optional<std::vector<fs::path>>, platform::Platform) { return std::nullopt; }
std::optional<fs::path> find_payload_archive(std::optional<std::vector<fs::path>>) { return std::nullopt; }
UnpackedPayload::UnpackedPayload(fs::path archive, UnpackOptions options)
    : archive_(std::move(archive)), options_(std::move(options)) {
    left_out("install/installer_main/payload.cpp");
}
UnpackedPayload::~UnpackedPayload() = default;
fs::path UnpackedPayload::enter() { left_out("install/installer_main/payload.cpp"); }
void UnpackedPayload::leave() {}
LazyPayload::LazyPayload(fs::path archive, Log& log, std::optional<fs::path> parent, SecureFn secure)
    : archive_(std::move(archive)), log_(log), parent_(std::move(parent)), secure_(std::move(secure)) {
    left_out("install/installer_main/payload.cpp");
}
LazyPayload::~LazyPayload() = default;
void LazyPayload::start() {}
fs::path LazyPayload::get() { left_out("install/installer_main/payload.cpp"); }
void LazyPayload::close() {}
}  // namespace orvane::install::installer_main

// posix/private_folder.cpp (POSIX descriptors), which only the payload unpack's staging reaches.
namespace orvane::posix {
bool PrivateFolder::remove(unsigned) noexcept { return true; }
}  // namespace orvane::posix

// platform/download.cpp (libcurl).
namespace orvane::platform {
HttpClientPtr system_http_client() { left_out("platform/download.cpp"); }
}  // namespace orvane::platform

// install/windows_steps/dev_icons.cpp (ImageMagick).
namespace orvane::install::windows_steps {
void write_icons(const Options&, const DevDeps&) { left_out("install/windows_steps/dev_icons.cpp"); }
}  // namespace orvane::install::windows_steps

// install/leftovers/records.cpp (ICU) and install/leftovers/cleanup.cpp (POSIX-only calls).
namespace orvane::install::leftovers {
const double STARTED = 0;
std::vector<fs::path> clean_system(routine::Log&, routine::Backend&, const std::vector<fs::path>&,
                                   const std::optional<std::vector<std::string>>&, const SystemOptions&) {
    left_out("install/leftovers/cleanup.cpp");
}
}  // namespace orvane::install::leftovers
