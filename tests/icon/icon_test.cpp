/*
 * Checks the icon from its geometry tables to the files written from it. A size is first mapped to
 * a geometry, the geometry is painted on a canvas eight times as large, and the canvas is reduced
 * to the final pixels. The tests look at each of these stages, then at the finished images in
 * light, dark and status colours. The last ones write ICO and PNG files and read them back, and
 * compare the SVG text literally.
 */
#include "orvane/icon/icon.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.hpp"

namespace ic = orvane::icon;
using ic::RGB;
using Px = std::array<std::uint8_t, 4>;

namespace {

Px px(RGB c) { return {c.r, c.g, c.b, 255}; }
// Unpainted pixels have zero colour as well as zero alpha, so comparing with this checks all four
// channels.
const Px CLEAR{0, 0, 0, 0};

// Throws for a size without a table entry, so a wrong expectation in a test does not fall back to
// another geometry.
const ic::Geometry& spec(int size) {
    for (const auto& [s, g] : ic::SPEC)
        if (s == size) return g;
    throw std::out_of_range("no geometry");
}

// Every pixel of the inclusive box has colour c.
void expect_box(const ic::detail::Canvas& c, int x0, int y0, int x1, int y1, RGB col, const char* what) {
    SCOPED_TRACE(what);
    // The assertion leaves this helper at the first wrong pixel, so a shifted box gives one
    // message and not thousands. The calling test goes on.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) ASSERT_EQ(c.at(x, y), px(col)) << x << "," << y;
}

// A disc of colour c inscribed in the inclusive box: its four extreme pixels lie on the box's edges, and
// the pixels just left of and above the box show `left` and `above`.
void expect_disc(const ic::detail::Canvas& c, int x0, int y0, int x1, int y1, RGB col, Px left, Px above,
                 const char* what) {
    SCOPED_TRACE(what);
    // The middle is rounded up: for 80 to 431 it is 256. The box must not touch the canvas's left
    // or top edge, since the pixel before it is read.
    const int mx = (x0 + x1 + 1) / 2, my = (y0 + y1 + 1) / 2;
    EXPECT_EQ(c.at(x0, my), px(col));
    EXPECT_EQ(c.at(x1, my), px(col));
    EXPECT_EQ(c.at(mx, y0), px(col));
    EXPECT_EQ(c.at(mx, y1), px(col));
    EXPECT_EQ(c.at(x0 - 1, my), left);
    EXPECT_EQ(c.at(mx, y0 - 1), above);
}

}  // namespace

TEST(Drawing, SizeTable) {
    EXPECT_EQ(ic::drawing(16), (ic::Drawing{16, spec(16)}));
    EXPECT_EQ(ic::drawing(32), (ic::Drawing{32, spec(32)}));
    EXPECT_EQ(ic::drawing(64), (ic::Drawing{64, ic::SPEC64}));
    const ic::Drawing d128 = ic::drawing(128);
    EXPECT_EQ(d128.base, 128);
    // Twice the 64 geometry: the centre x goes from 32 to 64.
    EXPECT_EQ(d128.geometry, (ic::Geometry{64, 50, 88, 8, 8, 22, 88, 114, 8, 8, 120, 16, {28, 64, 100}}));
    EXPECT_EQ(ic::drawing(256), (ic::Drawing{256, ic::detail::scaled(ic::SPEC64, 4)}));
    EXPECT_EQ(ic::drawing(192), (ic::Drawing{192, ic::detail::scaled(ic::SPEC64, 3)}));
    EXPECT_EQ(ic::SPEC64.cx, 32);  // scaling made new records
    struct Row {
        int size, base;
    };
    // Up to 64 the nearest table size is used and a tie goes to the larger: 40 is 8 away from both
    // 32 and 48 and takes 48, while 39 takes 32. Above 64, the whole multiples tested before get a
    // scaled geometry of their own, but sizes between them, such as 96 or 100, use 64.
    for (auto [size, base] : {Row{40, 48}, Row{22, 24}, Row{28, 32}, Row{56, 64}, Row{17, 16}, Row{18, 20}, Row{12, 16},
                              Row{96, 64}, Row{100, 64}, Row{1, 16}, Row{21, 20}, Row{27, 24}, Row{39, 32}, Row{55, 48},
                              Row{63, 64}, Row{65, 64}, Row{300, 64}}) {
        EXPECT_EQ(ic::drawing(size), (ic::Drawing{base, spec(base)})) << size;
    }
}

TEST(Paint, The64PixelCanvas) {
    // Coordinates are those of the 64 unit drawing times 8. The ring reaches 22 units either side
    // of x = 32, so it covers 10 * 8 = 80 to 54 * 8 - 1 = 431.
    const auto c = ic::detail::paint(64, ic::SPEC64, ic::ACCENT, ic::MARKER);
    ASSERT_EQ(c.width, 512);
    ASSERT_EQ(c.height, 512);
    // The bar runs on under the first dot, which starts at 80, so only its free end can be checked
    // as one box.
    expect_box(c, 32, 440, 79, 471, ic::AXIS, "axis bar, left of the first dot");
    EXPECT_EQ(c.at(479, 440), px(ic::AXIS));
    EXPECT_EQ(c.at(479, 471), px(ic::AXIS));
    EXPECT_EQ(c.at(480, 456), CLEAR);
    EXPECT_EQ(c.at(31, 456), CLEAR);
    EXPECT_EQ(c.at(60, 439), CLEAR);
    EXPECT_EQ(c.at(60, 472), CLEAR);
    expect_disc(c, 80, 24, 431, 375, ic::WHITE, CLEAR, CLEAR, "ring");
    // Left of and above the face is the white ring, which also shows that the face is painted over
    // it.
    expect_disc(c, 112, 56, 399, 343, ic::ACCENT, px(ic::WHITE), px(ic::WHITE), "face");
    expect_box(c, 240, 88, 271, 215, ic::WHITE, "vertical hand");
    EXPECT_EQ(c.at(239, 120), px(ic::ACCENT));
    EXPECT_EQ(c.at(272, 120), px(ic::ACCENT));
    EXPECT_EQ(c.at(256, 87), px(ic::ACCENT));
    expect_box(c, 240, 184, 351, 215, ic::WHITE, "horizontal hand");
    EXPECT_EQ(c.at(352, 200), px(ic::ACCENT));
    EXPECT_EQ(c.at(300, 183), px(ic::ACCENT));
    EXPECT_EQ(c.at(300, 216), px(ic::ACCENT));
    // The bar passes behind each dot, so the pixel to the left shows the axis colour, while above
    // the dot nothing is painted.
    for (int x0 : {80, 224, 368}) expect_disc(c, x0, 424, x0 + 63, 487, ic::MARKER, px(ic::AXIS), CLEAR, "dot");
    EXPECT_EQ(c.at(0, 0), CLEAR);
    EXPECT_EQ(c.at(511, 511), CLEAR);
}

TEST(Paint, The16PixelCanvasAndItsReduction) {
    const auto c = ic::detail::paint(16, spec(16), ic::ACCENT, ic::MARKER);
    ASSERT_EQ(c.width, 128);
    // The axis bar, seen between the dots; the outer dots reach its ends.
    expect_box(c, 32, 104, 47, 111, ic::AXIS, "axis bar between the first dots");
    expect_box(c, 72, 104, 87, 111, ic::AXIS, "axis bar between the last dots");
    EXPECT_EQ(c.at(40, 103), CLEAR);
    EXPECT_EQ(c.at(40, 112), CLEAR);
    EXPECT_EQ(c.at(8, 108), px(ic::MARKER));
    EXPECT_EQ(c.at(111, 108), px(ic::MARKER));
    EXPECT_EQ(c.at(7, 108), CLEAR);
    EXPECT_EQ(c.at(112, 108), CLEAR);
    expect_box(c, 56, 24, 63, 47, ic::WHITE, "vertical hand");
    // Just outside the hand only the end of the white is checked, not which colour follows.
    EXPECT_NE(c.at(55, 30), px(ic::WHITE));
    EXPECT_NE(c.at(64, 30), px(ic::WHITE));
    EXPECT_NE(c.at(60, 23), px(ic::WHITE));
    expect_box(c, 56, 40, 79, 47, ic::WHITE, "horizontal hand");
    EXPECT_NE(c.at(80, 44), px(ic::WHITE));
    EXPECT_NE(c.at(70, 48), px(ic::WHITE));
    // Each block of 8 by 8 becomes one pixel. The edges of the bar and the hands lie on multiples
    // of 8, so they reduce without blending: x from 56 to 63 is exactly column 7.
    const auto r = ic::detail::reduce(c, ic::SUPER);
    ASSERT_EQ(r.width, 16);
    // The dots and the bar together span x from 8 to 111 on the canvas, which is columns 1 to 13.
    for (int x = 1; x <= 13; ++x) EXPECT_EQ(r.at(x, 13)[3], 255) << x;
    EXPECT_EQ(r.at(0, 13)[3], 0);
    EXPECT_EQ(r.at(14, 13)[3], 0);
    EXPECT_EQ(r.at(7, 3), px(ic::WHITE)) << "the vertical hand covers exactly column 7";
    EXPECT_EQ(r.at(7, 5), px(ic::WHITE));
    EXPECT_EQ(r.at(9, 5), px(ic::WHITE)) << "the horizontal hand covers row 5 up to its tip";
    EXPECT_NE(r.at(6, 4), px(ic::WHITE));
    EXPECT_NE(r.at(8, 4), px(ic::WHITE));
}

TEST(Render, EverySizeIsExactAndOnlyPaintedPixelsShow) {
    // Includes sizes with no geometry of their own, such as 1, 40 and 100, which still have to
    // come out at the exact size asked.
    for (int size : {1, 16, 20, 24, 32, 40, 48, 64, 100, 128, 256}) {
        SCOPED_TRACE(::testing::Message() << "size " << size);
        const auto img = ic::app_icon(size);
        ASSERT_EQ(img.columns(), static_cast<size_t>(size));
        ASSERT_EQ(img.rows(), static_cast<size_t>(size));
    }
    const auto p = ic::detail::pixels(ic::app_icon(32));
    EXPECT_EQ(p.at(0, 0), CLEAR);
    EXPECT_EQ(p.at(31, 0), CLEAR);
    EXPECT_EQ(p.at(16, 13), px(ic::WHITE)) << "the hands meet at the centre";
    EXPECT_EQ(p.at(10, 18), px(ic::ACCENT));
}

TEST(Render, LightAndDarkDifferOnlyInFaceAndDots) {
    const auto light = ic::detail::pixels(ic::app_icon(48));
    const auto dark = ic::detail::pixels(ic::app_icon(48, true));
    // The status icon takes one colour and uses it for both the face and the dots.
    const auto status = ic::detail::pixels(ic::status_icon({200, 30, 30}, 48));
    int faces = 0, dots = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const Px l = light.at(x, y), d = dark.at(x, y), s = status.at(x, y);
            // Only pixels of one pure colour are compared. Blended pixels at the edges match none
            // of the branches and are passed over, as their values depend on the colours being
            // mixed.
            if (l == px(ic::ACCENT)) {
                ++faces;
                EXPECT_EQ(d, px(ic::ACCENT_DARK));
                EXPECT_EQ(s, px({200, 30, 30}));
            } else if (l == px(ic::MARKER)) {
                ++dots;
                EXPECT_EQ(d, px(ic::MARKER_DARK));
                EXPECT_EQ(s, px({200, 30, 30}));
            } else if (l == px(ic::WHITE) || l == px(ic::AXIS) || l == CLEAR) {
                EXPECT_EQ(d, l) << x << "," << y;
                EXPECT_EQ(s, l) << x << "," << y;
            }
        }
    }
    // Guards against an empty pass: if no pixel had the pure face or dot colour, the loop would
    // have compared nothing there.
    EXPECT_GT(faces, 100);
    EXPECT_GT(dots, 30);
}

TEST(Ico, NineFramesReadBack) {
    orvane::testing::TempDir dir;
    const auto frames = ic::ico_frames();
    // Has to hold before the loop, which uses the same index for the frames and for ICO_SIZES.
    ASSERT_EQ(frames.size(), 9u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(ic::drawing(ic::ICO_SIZES[i]).base == ic::ICO_SIZES[i], ic::ICO_SIZES[i] != 40) << ic::ICO_SIZES[i];
    ic::write_ico(dir / "orvane.ico", frames);
    std::vector<Magick::Image> back;
    Magick::readImages(&back, (dir / "orvane.ico").string());
    ASSERT_EQ(back.size(), 9u);
    EXPECT_EQ(back[0].columns(), 256u) << "the largest frame comes first";
    std::set<int> sizes;
    for (auto& img : back) {
        ASSERT_EQ(img.columns(), img.rows());
        sizes.insert(static_cast<int>(img.columns()));
        EXPECT_TRUE(img.matte()) << img.columns();
        const auto p = ic::detail::pixels(img);
        // Only the alpha is checked here, so the colour stored under a transparent corner does not
        // matter.
        EXPECT_EQ(p.at(0, 0)[3], 0) << img.columns();
        const auto want = ic::detail::pixels(ic::app_icon(p.width));
        // A point near the centre of the clock, found by proportion so that it suits each size:
        // for 64 it is x = 32 and y = 24, where the hands meet.
        const int cx = p.width / 2, cy = static_cast<int>(p.width * 0.39);
        EXPECT_EQ(p.at(cx, cy), want.at(cx, cy)) << img.columns();
    }
    // Together with the count of nine, comparing as sets shows that no size is missing or doubled,
    // whatever the order in the file.
    EXPECT_EQ(sizes, std::set<int>(ic::ICO_SIZES.begin(), ic::ICO_SIZES.end()));
}

TEST(Png, WritesRgbaThatReadsBackUnchanged) {
    orvane::testing::TempDir dir;
    const auto img = ic::app_icon(64);
    ic::write_png(dir / "a.png", img);
    Magick::Image back((dir / "a.png").string());
    // PNG is lossless, so the bytes of all four channels must match, not just the look.
    EXPECT_EQ(ic::detail::pixels(back).rgba, ic::detail::pixels(img).rgba);
}

TEST(Favicon, ExactText) {
    // The numbers agree with the painted 64 geometry: a radius of 20 with a stroke of 4 reaches
    // from 18 to 22, the edges of the face and the ring. Dark colours come from a media query
    // inside the file, so one text serves both themes.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--\n"
        "  Orvane application icon: a clock standing on an x axis with three beat dots.\n"
        "  Original artwork made for Orvane from circles and rectangles only; no artwork, fonts or marks from "
        "elsewhere.\n"
        "  Generated from the icon drawing module; change the drawing there, not here.\n"
        "-->\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" role=\"img\" aria-label=\"Orvane\">\n"
        "  <style>\n"
        "    .d{fill:#1b6ba8} .m{fill:#b87514}\n"
        "    @media (prefers-color-scheme:dark){.d{fill:#55a3dd} .m{fill:#e0a44a}}\n"
        "  </style>\n"
        "  <path d=\"M4 57 H60\" stroke=\"#8394a5\" stroke-width=\"4\" fill=\"none\"/>\n"
        "  <circle class=\"d\" cx=\"32\" cy=\"25\" r=\"20\" stroke=\"#fff\" stroke-width=\"4\"/>\n"
        "  <path d=\"M32 11 V25 H44\" fill=\"none\" stroke=\"#fff\" stroke-width=\"4\" stroke-linejoin=\"miter\"/>\n"
        "  <circle class=\"m\" cx=\"14\" cy=\"57\" r=\"4\"/><circle class=\"m\" cx=\"32\" cy=\"57\" r=\"4\"/>"
        "<circle class=\"m\" cx=\"50\" cy=\"57\" r=\"4\"/>\n"
        "</svg>\n";
    EXPECT_EQ(ic::favicon_svg(), expected);
    // A second call must give the same text, so nothing may build up between calls.
    EXPECT_EQ(ic::favicon_svg(), ic::favicon_svg());
}
