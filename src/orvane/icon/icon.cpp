/*
 * Draws the icon from plain boxes and discs and delivers it as images, icon files or SVG text. For
 * a bitmap, drawing() picks a geometry, paint() fills an enlarged canvas with hard-edged shapes,
 * reduce() averages it down, which is where the smooth edges come from, and render() resamples
 * when the geometry belongs to another size. The SVG takes a separate path: favicon_svg() writes
 * SPEC64 as strokes and circles, so a change to the shapes in paint() has to be repeated there.
 * Code that builds or writes Magick images goes through start_library() first.
 */
#include "orvane/icon/icon.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <mutex>

namespace orvane::icon {

namespace {

// InitializeMagick() has to run before other Magick++ work. With call_once, a second thread waits
// until the first has finished the set-up.
void start_library() {
    static std::once_flag once;
    std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// A canvas coordinate: v * SUPER to the nearest integer, halves to even.
int canvas_px(double v) { return static_cast<int>(std::nearbyint(v * SUPER)); }

// Both corners are inclusive, and the box is clipped to the canvas. Pixels are overwritten, not
// blended, so the order of the calls decides what shows.
void fill_box(detail::Canvas& c, int x0, int y0, int x1, int y1, RGB col) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, c.width - 1);
    y1 = std::min(y1, c.height - 1);
    for (int y = y0; y <= y1; ++y) {
        // Four bytes per pixel, row by row. The cast comes before the multiplication so that the
        // index is computed in size_t, not in int.
        std::uint8_t* p = &c.rgba[(static_cast<std::size_t>(y) * c.width + x0) * 4];
        for (int x = x0; x <= x1; ++x, p += 4) {
            p[0] = col.r;
            p[1] = col.g;
            p[2] = col.b;
            p[3] = 255;
        }
    }
}

// The ellipse inscribed in the inclusive box: a pixel is filled when its centre lies inside.
void fill_ellipse(detail::Canvas& c, int x0, int y0, int x1, int y1, RGB col) {
    // Pixel x covers x to x + 1, so an inclusive box from 0 to 7 has its centre at 4 and a half
    // axis of 4. Its top row has dy = (0.5 - 4) / 4 = -0.875 and half = 1.94, which fills pixels 2
    // to 5.
    const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
    const double a = (x1 - x0 + 1) / 2.0, b = (y1 - y0 + 1) / 2.0;
    if (a <= 0 || b <= 0) return;
    for (int y = std::max(y0, 0); y <= std::min(y1, c.height - 1); ++y) {
        const double dy = (y + 0.5 - cy) / b;
        const double rest = 1.0 - dy * dy;
        // Rows inside the box keep |dy| below 1; the test guards the square root.
        if (rest < 0) continue;
        const double half = a * std::sqrt(rest);
        // Centres x + 0.5 within [cx - half, cx + half].
        const int from = std::max(x0, static_cast<int>(std::ceil(cx - half - 0.5)));
        const int to = std::min(x1, static_cast<int>(std::floor(cx + half - 0.5)));
        if (from <= to) fill_box(c, from, y, to, y, col);
    }
}

// Takes edges, not pixels: the right and bottom edges are exclusive, hence the - 1 for the
// inclusive fill_box(). The 64 px axis bar runs from y 55 to 59 and fills canvas rows 440 to 471.
void rect(detail::Canvas& c, double x0, double y0, double x1, double y1, RGB col) {
    fill_box(c, canvas_px(x0), canvas_px(y0), canvas_px(x1) - 1, canvas_px(y1) - 1, col);
}

// The geometries in SPEC hold whole and half values, so the edges computed here land on whole
// canvas pixels: the 64 px dial spans 10 to 54, which is canvas columns 80 to 431.
void disc(detail::Canvas& c, double cx, double cy, double dia, RGB col) {
    const double r = dia / 2;
    fill_ellipse(c, canvas_px(cx - r), canvas_px(cy - r), canvas_px(cx + r) - 1, canvas_px(cy + r) - 1, col);
}

Magick::Image to_image(const detail::Canvas& c) {
    start_library();
    Magick::Image img(c.width, c.height, "RGBA", Magick::CharPixel, c.rgba.data());
    // Turns the alpha channel on, so the transparent background survives in the image.
    img.matte(true);
    img.depth(8);
    return img;
}

std::string hex(RGB c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }
// Drops any fraction (7.5 gives 7), so it suits the whole numbers of SPEC64 but not the half
// values of the smaller sizes.
std::string num(double v) { return fmt::format("{}", static_cast<long long>(v)); }

}  // namespace

namespace detail {

Geometry scaled(const Geometry& s, int k) {
    // The values are matched by position, so their order has to follow the fields of Geometry.
    return Geometry{s.cx * k,
                    s.cy * k,
                    s.D * k,
                    s.wo * k,
                    s.wh * k,
                    s.yt * k,
                    s.xr * k,
                    s.ay * k,
                    s.aw * k,
                    s.ax0 * k,
                    s.ax1 * k,
                    s.d * k,
                    {s.xs[0] * k, s.xs[1] * k, s.xs[2] * k}};
}

// There is no range check: x must lie in 0 to width - 1 and y in 0 to height - 1.
std::array<std::uint8_t, 4> Canvas::at(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

Canvas paint(int base, const Geometry& p, RGB dial, RGB dots) {
    Canvas c;
    c.width = c.height = base * SUPER;
    // All zero means fully transparent, so whatever no shape covers stays see-through.
    c.rgba.assign(static_cast<std::size_t>(c.width) * c.height * 4, 0);
    const double h = p.wh / 2;
    rect(c, p.ax0, p.ay - p.aw / 2, p.ax1, p.ay + p.aw / 2, AXIS);
    // The ring is what remains of a white disc once the smaller face is painted over it.
    disc(c, p.cx, p.cy, p.D, WHITE);
    disc(c, p.cx, p.cy, p.D - 2 * p.wo, dial);
    // Both hands cover the square of side wh around the dial centre, which gives a full corner
    // where they meet. At 64 px the vertical one spans x 30 to 34 and y 11 to 27, the horizontal
    // one x 30 to 44 and y 23 to 27.
    rect(c, p.cx - h, p.yt, p.cx + h, p.cy + h, WHITE);
    rect(c, p.cx - h, p.cy - h, p.xr, p.cy + h, WHITE);
    // Painted last, so that the dots lie on top of the axis bar.
    for (double x : p.xs) disc(c, x, p.ay, p.d, dots);
    return c;
}

Canvas reduce(const Canvas& in, int k) {
    Canvas out;
    // Integer division: columns or rows beyond the last full block are dropped.
    out.width = in.width / k;
    out.height = in.height / k;
    out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    const int n = k * k;
    for (int oy = 0; oy < out.height; ++oy) {
        for (int ox = 0; ox < out.width; ++ox) {
            std::uint64_t r = 0, g = 0, b = 0, a = 0;
            for (int y = oy * k; y < oy * k + k; ++y) {
                const std::uint8_t* p = &in.rgba[(static_cast<std::size_t>(y) * in.width + ox * k) * 4];
                for (int x = 0; x < k; ++x, p += 4) {
                    // Weighting by alpha keeps transparent pixels from darkening an edge. With 32
                    // of 64 pixels opaque white and the rest clear, the colour stays 255 and only
                    // the alpha falls, to (8160 + 32) / 64 = 128.
                    r += std::uint64_t(p[0]) * p[3];
                    g += std::uint64_t(p[1]) * p[3];
                    b += std::uint64_t(p[2]) * p[3];
                    a += p[3];
                }
            }
            std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(oy) * out.width + ox) * 4];
            // A fully transparent block keeps its zeros, which also avoids a division by zero.
            // Adding half the divisor rounds to the nearest value.
            if (a > 0) {
                q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
                q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
                q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
                q[3] = static_cast<std::uint8_t>((a + n / 2) / n);
            }
        }
    }
    return out;
}

Canvas pixels(const Magick::Image& image) {
    Canvas c;
    c.width = static_cast<int>(image.columns());
    c.height = static_cast<int>(image.rows());
    c.rgba.resize(static_cast<std::size_t>(c.width) * c.height * 4);
    // write() fills the buffer, which must already have its full size. It is not a const member,
    // hence the cast.
    const_cast<Magick::Image&>(image).write(0, 0, c.width, c.height, "RGBA", Magick::CharPixel, c.rgba.data());
    return c;
}

}  // namespace detail

Drawing drawing(int size) {
    for (const auto& [s, g] : SPEC)
        if (s == size) return {s, g};
    // A multiple of 64 gets scaled geometry and needs no resampling: 128 is drawn with every value
    // of SPEC64 doubled.
    if (size > 64 && size % 64 == 0) return {size, detail::scaled(SPEC64, size / 64)};
    int best = SPEC[0].first;
    double best_d = -1;
    for (const auto& [s, g] : SPEC) {
        // The difference is relative to the larger of the two sizes. For 40, size 32 gives 8 / 40
        // = 0.2 and 48 gives 8 / 48 = 0.167, so 48 is chosen and shrunk.
        const double d = s > size ? double(s - size) / s : double(size - s) / size;
        // A negative best_d means nothing has been compared yet. The strict comparison keeps the
        // earlier, smaller size on a tie.
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = s;
        }
    }
    for (const auto& [s, g] : SPEC)
        if (s == best) return {s, g};
    return {};
}

Magick::Image render(int size, RGB dial, RGB dots) {
    const Drawing dr = drawing(size);
    Magick::Image img = to_image(detail::reduce(detail::paint(dr.base, dr.geometry, dial, dots), SUPER));
    if (dr.base != size) {
        img.filterType(Magick::LanczosFilter);
        Magick::Geometry g(static_cast<size_t>(size), static_cast<size_t>(size));
        // Makes the resize hit exactly size x size instead of fitting the image within that box.
        g.aspect(true);
        img.resize(g);
    }
    return img;
}

Magick::Image app_icon(int size, bool dark) {
    return dark ? render(size, ACCENT_DARK, MARKER_DARK) : render(size, ACCENT, MARKER);
}

Magick::Image status_icon(RGB colour, int size) { return render(size, colour, colour); }

std::vector<Magick::Image> ico_frames() {
    std::vector<Magick::Image> frames;
    for (int s : ICO_SIZES) frames.push_back(app_icon(s));
    return frames;
}

void write_ico(const std::filesystem::path& path, const std::vector<Magick::Image>& frames) {
    start_library();
    std::vector<Magick::Image> ordered(frames.begin(), frames.end());
    // The largest frame is the base image; the smaller ones follow in their order.
    auto largest = std::max_element(ordered.begin(), ordered.end(),
                                    [](const auto& a, const auto& b) { return a.columns() < b.columns(); });
    // Moves the largest frame to the front and shifts those before it back by one: 16, 20, 256
    // becomes 256, 16, 20. With no frames there is nothing to rotate, and largest + 1 would be
    // invalid.
    if (largest != ordered.end()) std::rotate(ordered.begin(), largest, largest + 1);
    Magick::writeImages(ordered.begin(), ordered.end(), "ico:" + path.string());
}

void write_png(const std::filesystem::path& path, const Magick::Image& image) {
    start_library();
    Magick::Image copy = image;
    // The prefix fixes the format as 32-bit RGBA whatever the file's extension. The copy is there
    // because write() is not const.
    copy.write("png32:" + path.string());
}

std::string favicon_svg() {
    const Geometry& s = SPEC64;
    std::string dots;
    for (double x : s.xs)
        dots += "<circle class=\"m\" cx=\"" + num(x) + "\" cy=\"" + num(s.ay) + "\" r=\"" + num(std::floor(s.d / 2)) +
                "\"/>";
    // An SVG stroke is centred on its path, so the radius is 44 / 2 - 4 / 2 = 20: the 4 wide
    // stroke then covers 18 to 22, the same ring as in paint().
    const long long ring = static_cast<long long>(s.D) / 2 - static_cast<long long>(s.wo) / 2;
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!--\n";
    out += "  Orvane application icon: a clock standing on an x axis with three beat dots.\n";
    out +=
        "  Original artwork made for Orvane from circles and rectangles only; no artwork, fonts or marks from "
        "elsewhere.\n";
    out += "  Generated from the icon drawing module; change the drawing there, not here.\n";
    out += "-->\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" role=\"img\" aria-label=\"Orvane\">\n";
    out += "  <style>\n";
    out += "    .d{fill:" + hex(ACCENT) + "} .m{fill:" + hex(MARKER) + "}\n";
    // This rule follows the light one with equal specificity, so it wins under a dark scheme. The
    // axis, ring and hands keep fixed colours.
    out +=
        "    @media (prefers-color-scheme:dark){.d{fill:" + hex(ACCENT_DARK) + "} .m{fill:" + hex(MARKER_DARK) + "}}\n";
    out += "  </style>\n";
    out += "  <path d=\"M" + num(s.ax0) + " " + num(s.ay) + " H" + num(s.ax1) + "\" stroke=\"" + hex(AXIS) +
           "\" stroke-width=\"" + num(s.aw) + "\" fill=\"none\"/>\n";
    out += "  <circle class=\"d\" cx=\"" + num(s.cx) + "\" cy=\"" + num(s.cy) + "\" r=\"" + std::to_string(ring) +
           "\" stroke=\"#fff\" stroke-width=\"" + num(s.wo) + "\"/>\n";
    // One bent line draws both hands, and the mitre join fills the outer corner as the overlapping
    // boxes do in paint().
    out += "  <path d=\"M" + num(s.cx) + " " + num(s.yt) + " V" + num(s.cy) + " H" + num(s.xr) +
           "\" fill=\"none\" stroke=\"#fff\" stroke-width=\"" + num(s.wh) + "\" stroke-linejoin=\"miter\"/>\n";
    out += "  " + dots + "\n";
    out += "</svg>\n";
    return out;
}

}  // namespace orvane::icon
