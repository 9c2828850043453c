#pragma once
// The Orvane icon: a clock dial (white ring, coloured face, two white hands) above a grey axis bar with
// three beat dots. Small sizes have hand-tuned geometry; every icon is painted on a canvas eight times
// larger, reduced, and resampled with Lanczos where its size has no geometry of its own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <Magick++.h>

namespace orvane::icon {

struct RGB {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const RGB&, const RGB&) = default;
};

inline constexpr RGB ACCENT{27, 107, 168};
inline constexpr RGB MARKER{184, 117, 20};
inline constexpr RGB ACCENT_DARK{85, 163, 221};
inline constexpr RGB MARKER_DARK{224, 164, 74};
inline constexpr RGB AXIS{131, 148, 165};
inline constexpr RGB WHITE{255, 255, 255};

// The geometry of one size, in pixels of that size (origin top left, y down); values are whole or halves.
struct Geometry {
    double cx, cy;             // dial centre
    double D;                  // outer diameter of the white ring
    double wo;                 // ring width; the face's diameter is D - 2 wo
    double wh;                 // width of both hands
    double yt;                 // tip of the vertical hand
    double xr;                 // tip of the horizontal hand
    double ay;                 // centre line of the axis bar and of the dots
    double aw;                 // thickness of the axis bar
    double ax0, ax1;           // ends of the axis bar
    double d;                  // dot diameter
    std::array<double, 3> xs;  // dot centres, left to right
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The master geometry: 64 px, also scaled for multiples of 64 and used by the favicon.
inline constexpr Geometry SPEC64{32, 25, 44, 4, 4, 11, 44, 57, 4, 4, 60, 8, {14, 32, 50}};

// The sizes with their own geometry, ascending (the order settles ties in the size choice).
inline constexpr std::array<std::pair<int, Geometry>, 6> SPEC{{
    {16, {7.5, 5.5, 9, 1, 1, 3, 10, 13.5, 1, 1, 14, 3, {2.5, 7.5, 12.5}}},
    {20, {9.5, 7.5, 13, 1, 1, 3, 13, 17.5, 1, 1, 18, 3, {2.5, 9.5, 16.5}}},
    {24, {11.5, 8.5, 15, 1, 1, 3, 16, 20.5, 1, 1, 22, 5, {3.5, 11.5, 19.5}}},
    {32, {16, 13, 22, 2, 2, 6, 22, 28, 2, 2, 30, 4, {6, 16, 26}}},
    {48, {24, 19, 34, 2, 2, 8, 33, 43, 2, 3, 45, 6, {10, 24, 38}}},
    {64, SPEC64},
}};

// The frame sizes of the multi-size .ico file.
inline constexpr std::array<int, 9> ICO_SIZES = {16, 20, 24, 32, 40, 48, 64, 128, 256};

// The supersampling factor of the canvas.
inline constexpr int SUPER = 8;

// The size an icon of `size` pixels is drawn at, and the geometry used there.
struct Drawing {
    int base = 0;
    Geometry geometry{};
    friend bool operator==(const Drawing&, const Drawing&) = default;
};
Drawing drawing(int size);

// The icon of size x size pixels with the face in `dial` and the beat dots in `dots` (RGBA, 8 bits).
Magick::Image render(int size, RGB dial, RGB dots);
// The application icon: light (ACCENT, MARKER) or dark (ACCENT_DARK, MARKER_DARK).
Magick::Image app_icon(int size, bool dark = false);
// The status icon: face and dots in one status colour.
Magick::Image status_icon(RGB colour, int size);

// The light application icon at every size of ICO_SIZES, ascending.
std::vector<Magick::Image> ico_frames();
// Writes the frames as one multi-size .ico file, the largest frame first.
void write_ico(const std::filesystem::path& path, const std::vector<Magick::Image>& frames);
// Writes one image as PNG.
void write_png(const std::filesystem::path& path, const Magick::Image& image);

// The favicon: the application icon as SVG text, following the viewer's colour scheme.
std::string favicon_svg();

namespace detail {

// A new record with every value multiplied by k.
Geometry scaled(const Geometry& spec, int k);

// An RGBA canvas, 8 bits per channel, rows top to bottom.
struct Canvas {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::array<std::uint8_t, 4> at(int x, int y) const;
};

// The supersampled canvas of a base size (base * SUPER pixels square).
Canvas paint(int base, const Geometry& p, RGB dial, RGB dots);
// Each k x k block becomes one pixel: the alpha-weighted mean of its colours, the mean of its alphas.
Canvas reduce(const Canvas& canvas, int k);
// The image's pixels as an 8-bit RGBA canvas.
Canvas pixels(const Magick::Image& image);

}  // namespace detail

}  // namespace orvane::icon
