// The windows' pictures, pixel by pixel: the graphics layer, the window
// set-up and what each step draws, on small hand-built states.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "io/binio.h"
#include "model/convert.h"
#include "model/errors.h"
#include "model/state.h"
#include "pictures/canvas.h"
#include "pictures/font.h"
#include "pictures/format.h"
#include "pictures/graphics.h"
#include "pictures/pictures.h"
#include "sim/sim.h"

using namespace plasmosim;
using namespace plasmosim::display;

namespace {

// A state with the parameters the pictures read and no individuals.
std::unique_ptr<State> hand_state(int Ngrid, float glucose_ini = 2.7e7f, float lactate_ini = 9e5f) {
  auto S = std::make_unique<State>();
  S->Ngrid = Ngrid;
  S->Nclas = 4;
  S->Nsubs = 6;
  S->Nfase = 5;
  S->Npas = 100;
  S->Nmax = 1000;
  S->Nfreq = 1;
  S->Nsortmax = 15000;
  S->Cini[5] = glucose_ini;
  S->Cini[6] = lactate_ini;
  S->allocate(64);
  // Every site at its initial mean.
  const double g = static_cast<double>(glucose_ini) / (Ngrid * Ngrid),
               l = static_cast<double>(lactate_ini) / (Ngrid * Ngrid);
  for (int s = 0; s < S->sites(); ++s) {
    S->plane[5][s] = g;
    S->plane[6][s] = l;
  }
  return S;
}

// A live individual of `type` at (i, j), counted everywhere.
void add(State& S, int type, int i, int j, int hinf = 0) {
  const int r = S.Npt + 1;
  S.ind(kAlive, r) = 1;
  S.ind(kType, r) = type;
  S.ind(kIx, r) = i;
  S.ind(kIy, r) = j;
  S.ind(kHinf, r) = hinf;
  S.nocu(i, j, type) += 1;
  S.Ntype[type] += 1;
  S.Nstage[hinf] += 1;
  if (type >= 1) S.Ninft += 1;
  S.Npt += 1;
}

uint32_t px(const Pictures& p, int channel, int x, int y) { return p.graphics().window(channel)->canvas.pixel(x, y); }

const Canvas& canvas(const Pictures& p, int channel) { return p.graphics().window(channel)->canvas; }

std::string saved_bytes(const Pictures& p) {
  StringSink s;
  BinWriter w(s);
  p.save(w);
  return s.buf;
}

}  // namespace

// The system's fonts first, so that a machine with them draws as before;
// then the copies an installed package carries, beside the extension module
// and, for the program the wheel keeps in plasmosim.scripts/, in the package.
TEST(DisplayFont, FilesAreLookedForOnTheSystemThenInTheInstalledPackage) {
  const std::vector<std::string> system_only{"/sys/F.ttf"};
  EXPECT_EQ(font_candidates("F.ttf", "/sys", ""), system_only);
  const std::vector<std::string> installed{"/sys/F.ttf", "/site/plasmosim/fonts/F.ttf",
                                           "/site/plasmosim/../plasmosim/fonts/F.ttf"};
  EXPECT_EQ(font_candidates("F.ttf", "/sys", "/site/plasmosim"), installed);
  const std::vector<std::string> program{"/sys/F.ttf", "/site/plasmosim.scripts/fonts/F.ttf",
                                         "/site/plasmosim.scripts/../plasmosim/fonts/F.ttf"};
  EXPECT_EQ(font_candidates("F.ttf", "/sys", "/site/plasmosim.scripts"), program);
}

TEST(DisplayFormat, FortranFields) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt_I(50, 4), "  50"},
      {fmt_I(-7, 3), " -7"},
      {fmt_I(12345, 4), "****"},
      {fmt_I(0, 9), "        0"},
      {fmt_I(-2147483648LL, 9), "*********"},
      {fmt_F(60.0f, 10, 2), "     60.00"},
      {fmt_F(0.1f, 10, 2), "      0.10"},
      {fmt_F(1234567.0, 10, 2), "1234567.00"},
      {fmt_F(12345678.0, 10, 2), "**********"},
      {fmt_F(-0.001, 6, 2), "  0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The first caption line of a lattice window: "Q " and the side in 4 positions.
  EXPECT_EQ("Q " + fmt_I(50, 4), "Q   50");
}

TEST(DisplayGraphics, RectanglesAreInclusiveAndClipped) {
  Canvas c;
  ASSERT_TRUE(c.configure(10, 8));
  c.set_color_index(14);
  c.rectangle(kFilled, 5, 4, 2, 1);  // corners swapped into place
  c.set_color_index(9);
  c.rectangle(kOutline, 7, 6, 9, 7);
  c.rectangle(kOutline, -5, -5, 20, 20);  // edges outside: nothing inside drawn
  c.rectangle(kFilled, 30, 30, 40, 40);
  c.rectangle(1, 0, 0, 9, 7);  // not a mode
  const uint32_t Y = 0x55FFFF, B = 0xFF5555;
  std::string rows;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x) {
      const uint32_t v = c.pixel(x, y);
      rows += v == 0 ? '.' : v == Y ? 'Y' : v == B ? 'B' : '?';
    }
    rows += '\n';
  }
  EXPECT_EQ(rows,
            "..........\n"
            "..YYYY....\n"
            "..YYYY....\n"
            "..YYYY....\n"
            "..YYYY....\n"
            "..........\n"
            ".......BBB\n"
            ".......BBB\n");
}

TEST(DisplayGraphics, CoordinateWindowMapsCornersToCornerPixels) {
  Canvas c;
  ASSERT_TRUE(c.configure(101, 51));
  int x, y;
  // Corners in either order; invert: y grows upwards.
  ASSERT_TRUE(c.set_window(true, 10.0, 5.0, 0.0, 0.0));
  struct Case {
    double wx, wy;
    int px, py;
  } inverted[] = {{0, 0, 0, 50},       {10, 5, 100, 0},       {5, 2.5, 50, 25},
                  {0.05, 0.05, 1, 50}, {0.049, 0.049, 0, 50}, {-0.06, 5.06, -1, -1}};
  for (const auto& k : inverted) {
    ASSERT_TRUE(c.window_to_pixel(k.wx, k.wy, x, y));
    EXPECT_EQ(x, k.px) << k.wx;
    EXPECT_EQ(y, k.py) << k.wy;
  }
  ASSERT_TRUE(c.set_window(false, 0.0, 0.0, 10.0, 5.0));
  ASSERT_TRUE(c.window_to_pixel(0.0, 0.0, x, y));
  EXPECT_EQ(y, 0);
  // An empty or non-finite window is refused and the old one kept.
  EXPECT_FALSE(c.set_window(true, 1.0, 0.0, 1.0, 5.0));
  EXPECT_FALSE(c.set_window(true, 0.0, NAN, 1.0, 5.0));
  ASSERT_TRUE(c.window_to_pixel(10.0, 5.0, x, y));
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 50);
  // Far outside: clipped, never written.
  c.set_pixel_w(1e300, -1e300);
  c.set_pixel_w(INFINITY, 0);
  c.rectangle_w(kFilled, -1e9, -1e9, 1e9, 1e9);
  EXPECT_EQ(c.pixel(50, 25), 0xFFFFFFu);
}

TEST(DisplayGraphics, ColourIndexGivesThePreviousAndIgnoresTheUnusable) {
  Canvas c;
  ASSERT_TRUE(c.configure(4, 4));
  // The previous index comes back; an index beyond the palette is ignored.
  EXPECT_EQ(c.set_color_index(3), 15);
  EXPECT_EQ(c.set_color_index(999), 3);
  EXPECT_EQ(c.color(), kStandardPalette[3]);
}

TEST(DisplayGraphics, ClearingLeavesTheBackgroundWhateverWasDrawn) {
  // A clear fills only what was drawn since the last fill: after every kind
  // of drawing, after a change of background and after a load, every pixel
  // must be the background again.
  auto every_pixel = [](const Canvas& c, uint32_t rgb) {
    for (uint32_t v : c.pixels())
      if (v != rgb) return false;
    return true;
  };
  auto draw_everything = [](Canvas& c) {
    c.set_color_rgb(0x123456);
    c.set_pixel(0, 0, 0xABCDEF);
    c.set_pixel(39, 29, 0xABCDEF);
    c.rectangle(kFilled, 30, 20, 50, 40);  // partly outside
    c.rectangle(kOutline, 3, 3, 12, 9);
    ASSERT_TRUE(c.set_window(true, 0.0, 0.0, 1.0, 1.0));
    c.set_pixel_w(0.5, 0.5);
    c.rectangle_w(kFilled, 0.1, 0.9, 0.2, 0.8);
    uint32_t* row = c.row_span(5, 17, 20);
    ASSERT_NE(row, nullptr);
    for (int i = 0; i < 20; ++i) row[i] = 0x00FF00;
    c.blend(7, 25, 0xFFFFFF, 128);
    const uint8_t cov[5] = {0, 255, 90, 0, 1};
    c.blend_span(-2, 26, 0x0000FF, cov, 5);
    c.blend_span(37, 27, 0x0000FF, cov, 5);
    ASSERT_TRUE(c.select_font("t'Arial'h12w5"));
    c.move_to(1, 1);
    c.draw_text("Wg|");
    c.write_line("Hores 12");
  };
  Canvas c;
  ASSERT_TRUE(c.configure(40, 30));
  draw_everything(c);
  ASSERT_FALSE(every_pixel(c, 0));
  c.clear();
  EXPECT_TRUE(every_pixel(c, 0));
  draw_everything(c);
  c.set_background(0x202020);  // a new background fills the whole canvas
  c.clear();
  EXPECT_TRUE(every_pixel(c, 0x202020));
  draw_everything(c);
  c.clear();
  EXPECT_TRUE(every_pixel(c, 0x202020));

  // A canvas read back holds pixels drawn before it was saved.
  draw_everything(c);
  StringSink saved;
  BinWriter w(saved);
  Canvas::fields(w, std::as_const(c));
  Canvas d;
  BinReader r(saved.buf);
  Canvas::fields(r, d);
  d.clear();
  EXPECT_TRUE(every_pixel(d, 0x202020));
}

TEST(DisplayGraphics, BlendingASpanIsBlendingEachPixel) {
  // Over the background, over other colours, with the colour and the
  // background changing between spans, and clipped at every edge.
  Canvas a, b;
  ASSERT_TRUE(a.configure(12, 6));
  ASSERT_TRUE(b.configure(12, 6));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x)
      if ((x + y) % 3 == 0) {
        a.set_pixel(x, y, 0x0A141E * static_cast<uint32_t>(x + 1));
        b.set_pixel(x, y, 0x0A141E * static_cast<uint32_t>(x + 1));
      }
  std::vector<uint8_t> cov(16);
  for (size_t q = 0; q < cov.size(); ++q) cov[q] = static_cast<uint8_t>((q * 77 + 3) % 256);
  cov[4] = 0;
  cov[5] = 255;
  const struct {
    int x, y, n;
    uint32_t rgb, bg;
  } spans[] = {{0, 0, 12, 0xFFFFFF, 0}, {-3, 1, 16, 0x3366CC, 0}, {5, 2, 16, 0x3366CC, 0x0A141E},
               {-20, 3, 16, 0x11, 0},   {12, 4, 5, 0x11, 0},      {2, 5, 7, 0xFFFFFF, 0x0A141E},
               {0, -1, 12, 0x11, 0},    {0, 6, 12, 0x11, 0},      {1, 0, 9, 0x00FF00, 0}};
  for (const auto& s : spans) {
    a.set_background(s.bg);
    a.blend_span(s.x, s.y, s.rgb, cov.data(), s.n);
    for (int q = 0; q < s.n; ++q)
      if (cov[static_cast<size_t>(q)] != 0) b.blend(s.x + q, s.y, s.rgb, cov[static_cast<size_t>(q)]);
    ASSERT_EQ(a.pixels(), b.pixels()) << s.x << " " << s.y;
  }
  // A half-covered pixel of white over black is the rounded half.
  Canvas c;
  ASSERT_TRUE(c.configure(1, 1));
  const uint8_t half = 128;
  c.blend_span(0, 0, 0xFFFFFF, &half, 1);
  EXPECT_EQ(c.pixel(0, 0), 0x808080u);
}

TEST(DisplayGraphics, FontDescriptors) {
  const FontSpec f = parse_font_spec("t'Arial'h12w5");
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.face, "Arial");
  EXPECT_EQ(f.height, 12);
  EXPECT_EQ(f.width, 5);
  for (const char* bad : {"t'Arial", "h", "x12", "h0", "h99999", "t'Arial'h12w5q"})
    EXPECT_FALSE(parse_font_spec(bad).ok) << bad;
  Canvas c;
  ASSERT_TRUE(c.configure(20, 20));
  EXPECT_FALSE(c.select_font("h"));
  EXPECT_TRUE(c.font_descriptor().empty());
  c.draw_text("x");  // no font: nothing drawn, nothing moved
  EXPECT_EQ(c.text_x(), 0);
}

TEST(DisplayPictures, LatticeGeometryAndFrames) {
  struct Case {
    int Ngrid, Marg, side, first, last;
  } cases[] = {{99, 62, 161, 32, 130}, {100, 60, 160, 31, 130}, {501, 60, 561, 31, 531}, {50, 111, 161, 56, 105}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ngrid);
    EXPECT_EQ(lattice_margin(c.Ngrid), c.Marg);
    auto S = hand_state(c.Ngrid);
    Pictures p;
    p.INIGRAF(*S);
    EXPECT_EQ(p.Xoff, c.Marg / 2);
    EXPECT_EQ(p.Yoff, c.Marg / 2);
    for (int ch : {7, 8, 51, 52}) {
      EXPECT_EQ(canvas(p, ch).width(), c.side);
      EXPECT_EQ(canvas(p, ch).height(), c.side);
      // The frame: outline through (Xoff, Yoff) and (Xoff+Ngrid, Yoff+Ngrid)
      // in white; nothing drawn just outside it or inside it yet.
      for (auto [x, y] : {std::pair{c.first - 1, c.first - 1}, {c.last, c.last}, {c.first - 1, c.last}, {c.last, 100}})
        EXPECT_EQ(px(p, ch, x, y), 0xFFFFFFu) << ch << " " << x << "," << y;
      for (auto [x, y] :
           {std::pair{c.first - 2, c.first - 1}, {c.last + 1, c.last}, {c.first, c.first}, {c.last - 1, c.last - 1}})
        EXPECT_EQ(px(p, ch, x, y), 0u) << ch << " " << x << "," << y;
    }
  }
}

TEST(DisplayPictures, WindowSetUp) {
  auto S = hand_state(40, 2.7e7f, 5.0f);
  S->Cini[6] = 1599.0f;  // a mean below 1 per site shows as 0
  Pictures p;
  p.INIGRAF(*S);
  const Graphics& g = p.graphics();
  EXPECT_EQ(g.frame_width(), 770);
  EXPECT_EQ(g.frame_height(), 570);
  struct Win {
    int channel;
    const char* title;
    int column, row, w, h;
  } wins[] = {{7, "7 els eritrocits", 0, 0, 161, 161},
              {8, "8 els plasmodiums", 25, 0, 161, 161},
              {9, "9 poblacio", 0, 12, 450, 350},
              {22, "22 temporal", 66, 28, 300, 80},
              {51, "51 glucosa", 50, 0, 161, 161},
              {52, "52 lactat", 75, 0, 161, 161},
              {55, "Cell biomass distribution", 66, 12, 300, 220}};
  ASSERT_EQ(g.windows().size(), 7u);
  for (size_t k = 0; k < 7; ++k) {
    const Window& w = g.windows()[k];
    EXPECT_EQ(w.channel, wins[k].channel);
    EXPECT_EQ(w.title, wins[k].title);
    EXPECT_EQ(w.column, wins[k].column);
    EXPECT_EQ(w.row, wins[k].row);
    EXPECT_EQ(w.canvas.width(), wins[k].w);
    EXPECT_EQ(w.canvas.height(), wins[k].h);
  }
  EXPECT_EQ(initial_mean_text(*S, 5), "    16875");
  EXPECT_EQ(initial_mean_text(*S, 6), "        0");

  // The heat palette on the maps, the standard one elsewhere.
  const std::pair<int, uint32_t> heat[] = {
      {0, 0x000000},  {1, 0x00001F}, {15, 0x0000FF}, {16, 0x000FFF}, {31, 0x00FFFF}, {32, 0x0FFFFF}, {46, 0xEFFFFF},
      {47, 0xFFFFFF}, {48, 0},       {49, 0},        {50, 0xFFFFFF}, {51, 0},        {255, 0}};
  for (auto [k, v] : heat) {
    EXPECT_EQ(canvas(p, 51).palette(k), v) << k;
    EXPECT_EQ(canvas(p, 52).palette(k), v) << k;
  }
  for (int ch : {7, 8, 9, 22, 55}) {
    EXPECT_EQ(canvas(p, ch).palette(12), 0x5555FFu);  // light red, "Vermell"
    EXPECT_EQ(canvas(p, ch).palette(14), 0x55FFFFu);  // yellow, "Groc"
    EXPECT_EQ(canvas(p, ch).palette(50), 0u);
  }
  // Bars and counters take light blue.
  EXPECT_EQ(canvas(p, 55).color_index(), 9);
  EXPECT_EQ(canvas(p, 22).color_index(), 9);

  // The captions sit in the two text lines above the lattice, drawn in
  // white; window 9's legend in its first text line.
  for (int ch : {7, 8, 51, 52}) {
    const Canvas& c = canvas(p, ch);
    int text = 0;
    for (int y = 0; y < p.Yoff; ++y)
      for (int x = 0; x < c.width(); ++x)
        if (c.pixel(x, y) != 0) {
          ++text;
          EXPECT_TRUE(y >= 2 && y < 26 && x >= 2) << ch << " " << x << "," << y;
        }
    EXPECT_GT(text, 60) << ch;
  }
  const Canvas& c9 = canvas(p, 9);
  int legend = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 450; ++x) legend += c9.pixel(x, y) != 0;
  EXPECT_GT(legend, 200);
  // The plot frame: (0, 0) and (Npas, Nmax) = (100, 1000) in a window of
  // x -2.5..102.5 and y -25..1120 upwards.
  EXPECT_EQ(c9.pixel(NINT(2.5 * 449 / 105), NINT(1120.0 * 349 / 1145)), 0xFFFFFFu);
  EXPECT_EQ(c9.pixel(NINT(102.5 * 449 / 105), NINT(120.0 * 349 / 1145)), 0xFFFFFFu);
}

TEST(DisplayPictures, ErythrocyteColours) {
  auto S = hand_state(4);
  add(*S, 0, 1, 1);
  add(*S, 2, 1, 1);  // uninfected and type 2: 6
  add(*S, 0, 2, 1);  // 12
  add(*S, 1, 3, 1);  // 14
  add(*S, 3, 4, 1);
  add(*S, 1, 4, 1);  // 3 beats 1: 7
  add(*S, 4, 1, 2);
  add(*S, 0, 1, 2);  // 5
  add(*S, 5, 2, 2);  // type 5 alone: 13
  Pictures p;
  p.INIGRAF(*S);
  p.SORTID(*S, 1);
  const int X = p.Xoff, Y = p.Yoff;
  const std::pair<std::pair<int, int>, int> want[] = {{{1, 1}, 6}, {{2, 1}, 12}, {{3, 1}, 14}, {{4, 1}, 7},
                                                      {{1, 2}, 5}, {{2, 2}, 13}, {{3, 2}, 0},  {{4, 4}, 0}};
  for (const auto& [site, colour] : want)
    EXPECT_EQ(px(p, 7, site.first + X, site.second + Y), kStandardPalette[static_cast<size_t>(colour)])
        << site.first << "," << site.second;

  // Window 7 is repainted whole: the site emptied shows black again.
  S->nocu(1, 1, 0) = 0;
  S->nocu(1, 1, 2) = 0;
  S->ind(kAlive, 1) = 0;
  S->ind(kAlive, 2) = 0;
  p.SORTID(*S, 2);
  EXPECT_EQ(px(p, 7, 1 + X, 1 + Y), 0u);
  EXPECT_EQ(px(p, 7, 2 + X, 1 + Y), kStandardPalette[12]);
}

TEST(DisplayPictures, MapColoursAreThoseOfTheirDivisions) {
  // The colours as the scales define them, with the division: written out
  // here on purpose, apart from the one rule every body takes
  // (pictures/kernels.h), as the independent form they are checked against.
  auto heat = [](int32_t c) { return c >= 47 ? 50 : c < 1 ? 0 : c; };
  auto glucose = [&](float G, double c) { return heat(INT(50.0 - (static_cast<double>(G) - c) * 400.0 / 150000.0)); };
  auto lactate = [&](float L, double c) { return heat(INT((c - static_cast<double>(L)) * 400.0 / 250000.0)); };
  // Around every value where the index steps (and far past the scales,
  // where INT's range ends), each a few units of the last place either way.
  std::vector<double> offsets;
  for (int k = -3; k <= 53; ++k) {
    offsets.push_back(k * 375.0);  // glucose: 375 units a step
    offsets.push_back(k * 625.0);  // lactate: 625
  }
  for (double big : {2.5e9, 7.5e8, 1.6e12, 1e300, 3.75e8, 6.25e8, 5.36870912e14, 8.9478485e14})
    for (double s : {1.0, -1.0}) offsets.push_back(s * big);
  for (double x = 1e-3; x < 1e20; x *= 1.37) {
    offsets.push_back(x);
    offsets.push_back(-x);
  }
  // A map's rows take the same colours, four or two sites at a time (the
  // values in turn, so that every group mixes the cases) and the last ones
  // alone.
  std::array<uint32_t, 51> rgb;
  for (uint32_t k = 0; k < rgb.size(); ++k) rgb[k] = 1000 + k;
  auto rows_agree = [&](float mean, const std::vector<double>& v) {
    for (RowPath path : {RowPath::Wide, RowPath::Four, RowPath::Plain}) {
      std::vector<uint32_t> g(v.size()), l(v.size());
      glucose_row(mean, v.data(), static_cast<int>(v.size()), rgb.data(), g.data(), path);
      lactate_row(mean, v.data(), static_cast<int>(v.size()), rgb.data(), l.data(), path);
      for (size_t i = 0; i < v.size(); ++i) {
        ASSERT_EQ(g[i], rgb[static_cast<size_t>(glucose(mean, v[i]))]) << mean << " " << v[i];
        ASSERT_EQ(l[i], rgb[static_cast<size_t>(lactate(mean, v[i]))]) << mean << " " << v[i];
      }
    }
  };
  int compared = 0;
  for (float mean : {3e6f, 1e5f, 2.7e7f, 0.0f, 7.53e11f / 251001.0f}) {
    std::vector<double> row;
    for (double off : offsets) {
      double c = static_cast<double>(mean) + off;
      for (int u = 0; u < 6; ++u) c = std::nextafter(c, -HUGE_VAL);
      for (int u = 0; u <= 12; ++u, c = std::nextafter(c, HUGE_VAL)) {
        for (double v : {c, static_cast<double>(mean) - (c - static_cast<double>(mean))}) {
          ASSERT_EQ(glucose_colour(mean, v), glucose(mean, v)) << mean << " " << v;
          ASSERT_EQ(lactate_colour(mean, v), lactate(mean, v)) << mean << " " << v;
          row.push_back(v);
          ++compared;
        }
      }
    }
    for (double v : {HUGE_VAL, -HUGE_VAL, std::nan(""), 0.0, -0.0, 1e300}) row.push_back(v);
    for (int cut = 0; cut < 4; ++cut) {  // every length modulo 4
      rows_agree(mean, row);
      row.pop_back();
    }
  }
  for (double v : {HUGE_VAL, -HUGE_VAL, std::nan(""), 0.0, -0.0}) {
    EXPECT_EQ(glucose_colour(3e6f, v), glucose(3e6f, v)) << v;
    EXPECT_EQ(lactate_colour(1e5f, v), lactate(1e5f, v)) << v;
  }
  EXPECT_GT(compared, 10000);
}

TEST(DisplayPictures, OccupancyRowsTakeEachSitesMask) {
  auto check_rows = [](const std::vector<int32_t>& nocu) {
    const int sites = static_cast<int>(nocu.size() / 6);
    std::array<uint32_t, 64> rgb;
    for (uint32_t m = 0; m < rgb.size(); ++m) rgb[m] = 500 + m;
    for (RowPath path : {RowPath::Wide, RowPath::Four, RowPath::Plain}) {
      for (int from = 0; from < 16; ++from) {
        const int n = sites - from;
        std::vector<uint32_t> out(static_cast<size_t>(n));
        occupancy_row(nocu.data() + 6 * from, n, rgb.data(), out.data(), path);
        for (int i = 0; i < n; ++i) {
          const int32_t* o = nocu.data() + 6 * (from + i);
          unsigned want = 0;
          for (int t = 0; t < 5; ++t)
            if (o[t] >= 1) want |= 1u << t;
          if (o[0] != 0 || o[1] != 0 || o[2] != 0 || o[3] != 0 || o[4] != 0 || o[5] != 0) want |= 32u;
          ASSERT_EQ(occupancy_mask(o), want) << i;
          ASSERT_EQ(out[static_cast<size_t>(i)], rgb[want]) << from << " " << i;
        }
      }
    }
  };
  // Every mix of counts over the six types, site after site, against the
  // mask of each site on its own; the row starting at each of its first
  // sixteen sites, so that every mix takes every place in a group of
  // sixteen (and of four) and every length modulo 16 ends a row.  With
  // counts -1, 0, 1 and 7 nearly every group holds a count below 0; with 0,
  // 1 and 7 none does (the groups whose colours follow from the counts from
  // 1 up alone); the third row has the second's mixes before the first's.
  auto mixes_of = [](const std::vector<int32_t>& values) {
    const int32_t kinds = static_cast<int32_t>(values.size());
    int32_t mixes = 1;
    for (int t = 0; t < 6; ++t) mixes *= kinds;
    std::vector<int32_t> nocu;
    for (int32_t code = 0; code < mixes; ++code)
      for (int32_t t = 0, rest = code; t < 6; ++t, rest /= kinds)
        nocu.push_back(values[static_cast<size_t>(rest % kinds)]);
    return nocu;
  };
  const std::vector<int32_t> some_negative = mixes_of({0, 1, -1, 7}), none_negative = mixes_of({0, 1, 7});
  std::vector<int32_t> both = none_negative;
  both.insert(both.end(), some_negative.begin(), some_negative.end());
  for (std::vector<int32_t> nocu : {some_negative, none_negative, both}) {
    for (int t = 0; t < 6; ++t) nocu.push_back(0);
    check_rows(nocu);
  }
}

TEST(DisplayPictures, ParasiteScansFindEveryChangedSiteOnEveryPath) {
  // Rows of every length up to 40 from each of the first eight sites, the
  // amounts above 0, 0 or below it and the picture drawn or not at random:
  // every path passes every changed site to `at`, in order (and may pass
  // others), and finds a positive amount exactly where there is one.
  uint32_t h = 12345;
  auto next = [&h] { return (h = h * 1664525u + 1013904223u) >> 24; };
  std::vector<float> c(48);
  std::vector<int32_t> v(48);
  for (int round = 0; round < 200; ++round) {
    const int sparse = round % 4;  // in most rounds few sites change
    for (size_t i = 0; i < c.size(); ++i) {
      const uint32_t r = next();
      c[i] = r % 5 < 2 ? 0.0f : r % 5 == 2 ? -1.5f : 2.0f;
      v[i] = c[i] > 0 ? 1 : 0;
      if (next() % 8 < static_cast<uint32_t>(sparse)) v[i] = 1 - v[i];
    }
    for (RowPath path : {RowPath::Wide, RowPath::Four, RowPath::Plain})
      for (int from = 0; from < 8; ++from)
        for (int n = 0; from + n <= static_cast<int>(c.size()) && n <= 40; ++n) {
          const float* cr = c.data() + from;
          const int32_t* vr = v.data() + from;
          std::vector<int> want, got;
          for (int i = 0; i < n; ++i)
            if (cr[i] > 0 ? vr[i] == 0 : vr[i] >= 1) want.push_back(i);
          int last = -1;
          parasite_changes(cr, vr, n, lanes_of(path), [&](int i) {
            ASSERT_GT(i, last);
            last = i;
            if (cr[i] > 0 ? vr[i] == 0 : vr[i] >= 1) got.push_back(i);
          });
          ASSERT_EQ(got, want) << "from " << from << " n " << n;
          ASSERT_EQ(any_positive(cr, n, lanes_of(path)), std::any_of(cr, cr + n, [](float x) { return x > 0; }))
              << "from " << from << " n " << n;
        }
  }
}

TEST(DisplayPictures, GlucoseAndLactateScales) {
  // Per site: glucose mean 3000000, lactate mean 100000.
  struct Case {
    double g;
    int32_t want;
  } glucose[] = {{3e6, 50},        {3e6 - 1125, 50}, {3e6 - 1124, 50}, {3e6 - 1500, 46}, {3e6 - 1501, 45},
                 {3e6 - 18375, 1}, {3e6 - 18750, 0}, {3e6 - 1e9, 0},   {3e6 + 1e6, 50}};
  for (const auto& c : glucose) EXPECT_EQ(glucose_colour(3e6f, c.g), c.want) << c.g;
  struct Case2 {
    double l;
    int32_t want;
  } lactate[] = {{1e5, 0},       {1e5 - 1, 0},         {1e5 - 1e6, 0},       {1e5 + 624, 0},
                 {1e5 + 625, 1}, {1e5 + 625 * 46, 46}, {1e5 + 625 * 47, 50}, {1e5 + 625 * 48, 50},
                 {1e12, 50}};
  for (const auto& c : lactate) EXPECT_EQ(lactate_colour(1e5f, c.l), c.want) << c.l;

  // On the maps, fields Nclas+1 and Nclas+2 (here 5 and 6).
  auto S = hand_state(3);
  S->cmed(1, 1, 5) = 3e6 - 1125;
  S->cmed(2, 1, 5) = 3e6 - 1500;
  S->cmed(3, 3, 5) = 3e6 - 1e7;
  S->cmed(1, 1, 6) = 1e5 - 10;
  S->cmed(2, 1, 6) = 1e5 + 625 * 20;
  Pictures p;
  p.INIGRAF(*S);
  p.SORTID(*S, 1);
  const int X = p.Xoff, Y = p.Yoff;
  const std::vector<uint32_t> heat = heat_palette();
  EXPECT_EQ(px(p, 51, 1 + X, 1 + Y), 0xFFFFFFu);
  EXPECT_EQ(px(p, 51, 2 + X, 1 + Y), heat[46]);
  EXPECT_EQ(px(p, 51, 3 + X, 3 + Y), 0u);
  EXPECT_EQ(px(p, 51, 3 + X, 2 + Y), 0xFFFFFFu);
  EXPECT_EQ(px(p, 52, 1 + X, 1 + Y), 0u);
  EXPECT_EQ(px(p, 52, 2 + X, 1 + Y), heat[20]);
  EXPECT_EQ(px(p, 52, 3 + X, 3 + Y), 0u);
}

TEST(DisplayPictures, MapsFollowTheClassCount) {
  // With 6 parasite classes glucose is field 7 and lactate field 8.
  auto S = std::make_unique<State>();
  S->Ngrid = 2;
  S->Nclas = 6;
  S->Nsubs = 8;
  S->Npas = 10;
  S->Nmax = 10;
  S->Nfreq = 1;
  S->Cini[7] = 4000.0f;  // 1000 per site
  S->Cini[8] = 400.0f;   // 100 per site
  S->Cini[5] = 4e9f;
  S->allocate(4);
  for (int s = 0; s < 4; ++s) {
    S->plane[7][s] = 1000.0;
    S->plane[8][s] = 100.0 + 625 * 3;
  }
  Pictures p;
  p.INIGRAF(*S);
  EXPECT_EQ(initial_mean_text(*S, 7), "     1000");
  p.SORTID(*S, 1);
  EXPECT_EQ(px(p, 51, 1 + p.Xoff, 1 + p.Yoff), 0xFFFFFFu);
  EXPECT_EQ(px(p, 52, 1 + p.Xoff, 1 + p.Yoff), heat_palette()[3]);
}

TEST(DisplayPictures, ParasitePictureIsUpdatedIncrementally) {
  auto S = hand_state(3);
  Pictures p;
  p.INIGRAF(*S);
  const int x = 2 + p.Xoff, y = 3 + p.Yoff;
  S->cpar(2, 3) = 4.0f;
  S->cpar(1, 1) = 1.0f;
  p.SORTID(*S, 1);
  EXPECT_EQ(p.last_parasite_pixels(), 2);
  EXPECT_EQ(px(p, 8, x, y), kStandardPalette[8]);
  EXPECT_EQ(p.Ivis[static_cast<size_t>(S->site(2, 3))], 1);
  // Unchanged sites are not drawn again.
  p.SORTID(*S, 2);
  EXPECT_EQ(p.last_parasite_pixels(), 0);
  // The site empties: painted 0 exactly once.
  S->cpar(2, 3) = 0.0f;
  p.SORTID(*S, 3);
  EXPECT_EQ(p.last_parasite_pixels(), 1);
  EXPECT_EQ(px(p, 8, x, y), 0u);
  EXPECT_EQ(p.Ivis[static_cast<size_t>(S->site(2, 3))], 0);
  p.SORTID(*S, 4);
  EXPECT_EQ(p.last_parasite_pixels(), 0);
  EXPECT_EQ(px(p, 8, 1 + p.Xoff, 1 + p.Yoff), kStandardPalette[8]);
}

TEST(DisplayPictures, NotDrawingStepsKeepTheLatticePictures) {
  // With Nfreq = 3 the first nine calls draw at steps 3, 6, 9 only; the
  // curves and the histogram take every call.
  auto S = hand_state(3);
  S->Nfreq = 3;
  add(*S, 0, 1, 1);
  Pictures p;
  p.INIGRAF(*S);
  S->Nsort = 1;  // the model has counted this call
  p.SORTID(*S, 1);
  EXPECT_EQ(px(p, 7, 1 + p.Xoff, 1 + p.Yoff), 0u);
  EXPECT_NEAR(p.Hmax, 0.0001f, 1e-9);
  S->Nsort = 3;
  p.SORTID(*S, 3);
  EXPECT_EQ(px(p, 7, 1 + p.Xoff, 1 + p.Yoff), kStandardPalette[12]);
}

TEST(DisplayPictures, CounterLines) {
  auto S = hand_state(3);
  S->Npt = 1448;
  S->Ninft = 470;
  S->Nfreep = 0;
  const std::vector<std::string> want = {
      "  Hores    =     60.00    Npt =    600",
      "  Neritro   =     1448",
      "  Ninfect   =      470",
      "  Nplasmo  =        0",
  };
  EXPECT_EQ(counter_lines(*S, 600), want);
  S->Npt = 2000000000;
  S->Nfreep = 123456789;
  const auto big = counter_lines(*S, 12345678);
  EXPECT_EQ(big[0], "  Hores    =1234567.75    Npt =*******");
  EXPECT_EQ(big[1], "  Neritro   =*********");
  EXPECT_EQ(big[3], "  Nplasmo  =123456789");
  EXPECT_EQ(counter_lines(*S, 1)[0], "  Hores    =      0.10    Npt =      1");

  // Drawn as four lines of 16 pixels in the text colour, the rest cleared.
  Pictures p;
  S->Npt = 10;
  p.INIGRAF(*S);
  p.SORTID(*S, 5);
  const Canvas& c = canvas(p, 22);
  int rows_with_text[5] = {};
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 300; ++x)
      if (c.pixel(x, y) != 0) rows_with_text[y / 16] += 1;
  for (int k = 0; k < 4; ++k) EXPECT_GT(rows_with_text[k], 50) << k;
  EXPECT_EQ(rows_with_text[4], 0);
}

TEST(DisplayPictures, PopulationCurves) {
  auto S = hand_state(3);
  for (int k = 0; k < 7; ++k) add(*S, 0, 1, 1);
  for (int k = 0; k < 3; ++k) add(*S, 1, 2, 2);
  S->Nfreep = 600;
  Pictures p;
  p.INIGRAF(*S);
  p.SORTID(*S, 50);
  // x -2.5..102.5 over 450 pixels, y -25..1120 upwards over 350; the
  // erythrocyte curve shows Npt/10 in whole numbers.
  const int x = NINT(52.5 * 449 / 105);
  EXPECT_EQ(x, 225);
  const Canvas& c = canvas(p, 9);
  EXPECT_EQ(c.pixel(x, NINT(1119.0 * 349 / 1145)), kStandardPalette[12]);  // Npt/10 = 1
  EXPECT_EQ(c.pixel(x, NINT(1117.0 * 349 / 1145)), kStandardPalette[14]);  // Ninft = 3
  EXPECT_EQ(c.pixel(x, NINT(520.0 * 349 / 1145)), kStandardPalette[8]);    // Nfreep = 600
  // Points accumulate.
  p.SORTID(*S, 51);
  EXPECT_EQ(c.pixel(x, NINT(520.0 * 349 / 1145)), kStandardPalette[8]);
}

// Cultures of billions: the plot's window spans them in doubles, each curve
// lands on its row.
TEST(DisplayPictures, PopulationCurvesOfAVeryLargeCulture) {
  auto S = hand_state(3);
  S->Nmax = 2000000000;
  Pictures p;
  p.INIGRAF(*S);
  S->Npt = 1500000000;
  S->Ninft = 1000000000;
  S->Nfreep = 2000000000;
  p.SORTID(*S, 50);
  const double top = 1.12 * S->Nmax, bottom = -0.025 * S->Nmax;
  auto row = [&](double y) { return NINT((top - y) * 349 / (top - bottom)); };
  EXPECT_EQ(row(150000000), 319);
  const Canvas& c = canvas(p, 9);
  EXPECT_EQ(c.pixel(225, row(150000000)), kStandardPalette[12]);
  EXPECT_EQ(c.pixel(225, row(1000000000)), kStandardPalette[14]);
  EXPECT_EQ(c.pixel(225, row(2000000000)), kStandardPalette[8]);
}

TEST(DisplayPictures, StageHistogram) {
  auto S = hand_state(3);
  // Bin 1 (stages 1..14) and bin 2 (15..28) share the counted cells; stage
  // 0 and stages 687..700 are not counted.
  for (int k = 0; k < 3; ++k) add(*S, 1, 1, 1, 1);
  add(*S, 1, 1, 1, 14);
  for (int k = 0; k < 4; ++k) add(*S, 1, 1, 1, 15);
  for (int k = 0; k < 9; ++k) add(*S, 0, 1, 1, 0);
  for (int k = 0; k < 5; ++k) add(*S, 2, 1, 1, 690);
  Pictures p;
  p.INIGRAF(*S);
  p.SORTID(*S, 1);
  EXPECT_EQ(p.marker, 2001);
  EXPECT_EQ(p.Nbin, 49);
  EXPECT_EQ(p.Ixc[1], 8);
  EXPECT_EQ(p.Ixc[49], 680);
  EXPECT_EQ(p.Hist[1], 0.5f);
  EXPECT_EQ(p.Hist[2], 0.5f);
  EXPECT_EQ(p.Hist[3], 0.0f);
  EXPECT_EQ(p.Hmax, static_cast<float>(0.5f + 0.0001));

  // One populated bin reaches the top; Hmax grows by 0.0001 each call and
  // never comes down.
  auto T = hand_state(3);
  add(*T, 1, 1, 1, 5);
  Pictures q;
  q.INIGRAF(*T);
  float h = 0;
  for (int n = 1; n <= 3; ++n) {
    q.SORTID(*T, n);
    h = static_cast<float>((n == 1 ? 1.0f : h) + 0.0001);
    EXPECT_EQ(q.Hmax, h) << n;
  }
  EXPECT_NEAR(q.Hmax, 1.0003, 1e-6);
  // The bar of bin 1 spans x 1..15 (pixels 11..17) and the whole height;
  // the empty bins are one-pixel bars on the baseline.
  const Canvas& c = canvas(q, 55);
  const uint32_t blue = kStandardPalette[9];
  EXPECT_EQ(c.pixel(11, 1), blue);
  EXPECT_EQ(c.pixel(17, 219), blue);
  EXPECT_EQ(c.pixel(10, 100), 0u);
  EXPECT_EQ(c.pixel(18, 100), 0u);
  EXPECT_EQ(c.pixel(150, 219), blue);
  EXPECT_EQ(c.pixel(150, 218), 0u);
  EXPECT_EQ(c.pixel(5, 219), 0u);  // left of the first bar

  // Everyone at stage 0: cleared, no bar, Hmax still grows.
  auto Z = hand_state(3);
  for (int k = 0; k < 4; ++k) add(*Z, 0, 1, 1, 0);
  Pictures z;
  z.INIGRAF(*Z);
  z.SORTID(*Z, 1);
  z.SORTID(*Z, 2);
  EXPECT_EQ(z.Hmax, static_cast<float>(static_cast<float>(0.0 + 0.0001) + 0.0001));
  for (uint32_t v : canvas(z, 55).pixels()) ASSERT_EQ(v, 0u);
}

TEST(DisplayPictures, SavedStateDrawsIdenticalPictures) {
  // Two pictures of the same run; the second is restored from the first
  // after 5 steps and both go on for 5 more.
  auto S = hand_state(5);
  for (int k = 1; k <= 5; ++k) add(*S, k % 3, k, 6 - k, 3 * k);
  Pictures a;
  a.INIGRAF(*S);
  auto step = [&](int s) {
    S->cpar(s % 5 + 1, 2) = static_cast<float>(s % 2);
    S->Nfreep = 10 * s;
    S->cmed(s, 1, 5) -= 500.0 * s;
  };
  for (int s = 1; s <= 5; ++s) {
    step(s);
    a.SORTID(*S, s);
  }
  const std::string saved = saved_bytes(a);
  Pictures b;
  BinReader in(saved);
  b.load(in);
  EXPECT_EQ(in.left(), 0u);
  EXPECT_EQ(b.last_step(), 5);
  for (int s = 6; s <= 10; ++s) {
    step(s - 5);
    a.SORTID(*S, s);
    b.SORTID(*S, s);
  }
  // Every free parasite gone: both erase the ones they show.
  std::fill(S->Cpar.begin(), S->Cpar.end(), 0.0f);
  a.SORTID(*S, 11);
  b.SORTID(*S, 11);
  EXPECT_GT(a.last_parasite_pixels(), 0);
  EXPECT_EQ(a.Hmax, b.Hmax);
  EXPECT_EQ(a.Ivis, b.Ivis);
  for (int ch : kChannels) EXPECT_EQ(canvas(a, ch).pixels(), canvas(b, ch).pixels()) << ch;
  const std::string again = saved_bytes(a);
  EXPECT_EQ(again, saved_bytes(b));

  // What is not a saved display state is refused with a message, and the
  // pictures stay as they were.
  std::string corrupt = saved;
  corrupt[8] = 0x7f;  // the lattice side
  const struct {
    std::string data, mentions;
  } bad[] = {
      {"", "ends inside the magic number"},
      {"junk", "not a saved display state"},
      {saved.substr(0, saved.size() / 2), "ends inside"},
      {corrupt, "the lattice geometry does not match the lattice side"},
  };
  for (const auto& c : bad) {
    BinReader r(c.data);
    try {
      b.load(r);
      ADD_FAILURE() << c.mentions << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
    EXPECT_EQ(saved_bytes(b), again) << c.mentions;
  }
}

TEST(DisplayPictures, ACanvasReadsBackWholeAndItsFlagsAreZeroOrOne) {
  Canvas c;
  ASSERT_TRUE(c.configure(7, 5));
  ASSERT_TRUE(c.set_window(true, 0.0, 0.0, 6.0, 4.0));
  c.set_color_index(12);
  c.rectangle(kFilled, 1, 1, 3, 2);
  auto bytes = [](const Canvas& k) {
    StringSink s;
    BinWriter w(s);
    Canvas::fields(w, k);
    return s.buf;
  };
  const std::string b = bytes(c);
  Canvas d;
  BinReader r(b);
  Canvas::fields(r, d);
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(d.pixels(), c.pixels());
  EXPECT_EQ(bytes(d), b);
  // The window's flag (before the four doubles of its corners and the flag
  // of its direction): 2 is no flag.
  std::string spoilt = b;
  spoilt[spoilt.size() - 34] = 2;
  BinReader s(spoilt);
  Canvas e;
  EXPECT_THROW(Canvas::fields(s, e), FormatError);
}

TEST(DisplayPictures, TableSizesTheDataDoNotHoldAreRefusedBeforeAllocating) {
  // A table whose count claims four terabytes over a few bytes of data:
  // refused before anything is allocated.
  StringSink data;
  BinWriter w(data);
  w.value<uint64_t>(uint64_t{1} << 40);
  w.bytes("12345678");
  BinReader in(data.buf);
  std::vector<uint32_t> v;
  try {
    in.vec(v, size_t{1} << 40, "the pixels");
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "ends inside the pixels");
  }
  EXPECT_EQ(v.capacity(), 0u);
}
