// The picture checks of the test scripts, on the ImageMagick library the icons are drawn with, so that they
// never depend on which `convert` comes first on the search path, or on whether there is one at all.
//   orvane_picture convert IN OUT     IN (a name such as xwd:FILE picks the format) written as OUT
//   orvane_picture colours IN         prints the number of distinct colours in IN
//   orvane_picture grab WINDOW OUT    the X window WINDOW (an id, or "root") of $DISPLAY written as OUT
#include <Magick++.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

// Warnings (an unknown colour profile, say) still leave a usable picture: only errors fail.
Magick::Image load(const std::string& name) {
    Magick::Image image;
    image.quiet(true);
    image.read(name);
    return image;
}

int usage() {
    std::fputs("usage: orvane_picture convert IN OUT | colours IN | grab WINDOW OUT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Magick::InitializeMagick(argv[0]);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "convert" && argc == 4) {
            load(argv[2]).write(argv[3]);
        } else if (command == "colours" && argc == 3) {
            std::printf("%zu\n", static_cast<std::size_t>(load(argv[2]).totalColors()));
        } else if (command == "grab" && argc == 4) {
            load(std::string("x:") + argv[2]).write(argv[3]);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane_picture: %s\n", e.what());
        return 1;
    }
    return 0;
}
