// The icon files of a development install. Apart from the other steps: the drawing needs the image
// library, which has no Windows build here.
#include "orvane/icon/icon.hpp"
#include "orvane/install/windows_steps/dev_steps.hpp"
#include "orvane/platform/win_path.hpp"

namespace orvane::install::windows_steps {

namespace fs = std::filesystem;

void write_icons(const Options& o, const DevDeps& deps) {
    auto local = [&deps](const std::string& p) {
        return deps.local ? deps.local(p) : fs::path(std::u8string(p.begin(), p.end()));
    };
    fs::create_directories(local(o.program_dir));
    icon::write_ico(local(o.icon()), icon::ico_frames());
    fs::copy_file(local((platform::WinPath(o.app_dir()) / "orvane\\web\\icon-192.png").str()), local(o.icon_png()),
                  fs::copy_options::overwrite_existing);
}

}  // namespace orvane::install::windows_steps
