// One narrow text made into a path, for the narrow-path check's own test: the check must find the marked
// line. Compiled into no program.
#include <filesystem>
#include <string>

std::filesystem::path planted_narrow_path(const std::string& text) {
    return std::filesystem::path("C:\\") / text;  // planted
}
