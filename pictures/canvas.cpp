/*
 * Draws into a grid of 0x00BBGGRR pixels stored row after row, and keeps for each row the span of
 * columns drawn on, so that clearing repaints little. The size has to be set with configure, or
 * loaded, before drawing shows anything. Window coordinates are turned into pixels first and then
 * go the same way as pixel calls, while text arrives as coverage values that are mixed over what
 * lies beneath. A single template both saves and loads the state.
 */
#include "pictures/canvas.h"

#include <algorithm>
#include <cmath>

#include "io/binio.h"
#include "model/convert.h"
#include "pictures/font.h"

namespace plasmosim::display {

// 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 white,
// 8 dark grey, 9 light blue, 10 light green, 11 light cyan, 12 light red,
// 13 light magenta, 14 yellow, 15 bright white (0x00BBGGRR).
const std::array<uint32_t, 16> kStandardPalette = {
    0x000000, 0xAA0000, 0x00AA00, 0xAAAA00, 0x0000AA, 0xAA00AA, 0x0055AA, 0xAAAAAA,
    0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF,
};

namespace {
// Large enough for the window of any lattice (a side of at most 46340 sites
// and its margin), one pixel per site.
constexpr int kMaxSide = 65536;
// The font of formatted text lines: fixed pitch, 7 pixels a character.
constexpr int kLineFontHeight = 14;
}  // namespace

// Each canvas gets its own copy of the palette, so remap_palette changes this canvas alone.
Canvas::Canvas() { std::copy(kStandardPalette.begin(), kStandardPalette.end(), palette_.begin()); }
Canvas::~Canvas() = default;
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;

// A refused size leaves the canvas as it was. An accepted one discards the picture and fills it
// with the background.
bool Canvas::configure(int w, int h) {
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return false;
  w_ = w;
  h_ = h;
  px_.assign(static_cast<size_t>(w) * h, bg_rgb_);
  all_clean();
  return true;
}

// A row with nothing drawn has lo = w_ and hi = -1; lo > hi is what clear tests. clean_rgb_
// records the colour that the undrawn pixels hold.
void Canvas::all_clean() {
  dirty_lo_.assign(static_cast<size_t>(h_), w_);
  dirty_hi_.assign(static_cast<size_t>(h_), -1);
  clean_rgb_ = bg_rgb_;
}

void Canvas::all_touched() {
  dirty_lo_.assign(static_cast<size_t>(h_), 0);
  dirty_hi_.assign(static_cast<size_t>(h_), w_ - 1);
}

// Only the columns drawn on since the last fill need the background again,
// unless the background has changed since.
void Canvas::clear() {
  // Undrawn pixels still hold the old background, so the spans are not enough and everything is
  // filled.
  if (bg_rgb_ != clean_rgb_) {
    std::fill(px_.begin(), px_.end(), bg_rgb_);
    clean_rgb_ = bg_rgb_;
    std::fill(dirty_lo_.begin(), dirty_lo_.end(), w_);
    std::fill(dirty_hi_.begin(), dirty_hi_.end(), -1);
  } else {
    for (size_t y = 0; y < dirty_lo_.size(); ++y) {
      if (dirty_lo_[y] > dirty_hi_[y]) continue;
      // The span includes both ends: on a canvas 100 wide, columns 10 to 20 of row 3 are pixels
      // 310 to 320.
      std::fill(
          px_.begin() + static_cast<ptrdiff_t>(y * static_cast<size_t>(w_) + static_cast<size_t>(dirty_lo_[y])),
          px_.begin() + static_cast<ptrdiff_t>(y * static_cast<size_t>(w_) + static_cast<size_t>(dirty_hi_[y]) + 1),
          bg_rgb_);
      dirty_lo_[y] = w_;
      dirty_hi_[y] = -1;
    }
  }
  row_ = 0;
}

// Returns the index in force before the call. An index out of range changes nothing, and the
// caller just gets the current one back.
int Canvas::set_color_index(int index) {
  const int prev = index_;
  if (index < 0 || index >= kPaletteSize) return prev;
  index_ = index;
  rgb_ = palette_[static_cast<size_t>(index)];
  return prev;
}

// Leaves index_ alone, so the drawing colour need not be the palette entry of the current index.
void Canvas::set_color_rgb(uint32_t rgb) { rgb_ = rgb & 0xFFFFFFu; }

bool Canvas::remap_palette(const uint32_t* rgb, int n) {
  if (!rgb || n < 1 || n > kPaletteSize) return false;
  // The current drawing colour keeps its old value until set_color_index is called again.
  for (int k = 0; k < n; ++k) palette_[static_cast<size_t>(k)] = rgb[k] & 0xFFFFFFu;
  return true;
}

bool Canvas::select_font(const std::string& descriptor) {
  const FontSpec spec = parse_font_spec(descriptor);
  if (!spec.ok) return false;
  std::string face = spec.face;
  std::transform(face.begin(), face.end(), face.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool mono = face.find("courier") != std::string::npos || face.find("mono") != std::string::npos;
  // The new font is built and tested before it replaces the old one, so a failed call leaves the
  // previous font in use. The descriptor is kept because fields saves it in place of the font.
  auto f = std::make_unique<Font>(mono ? mono_font_path() : sans_font_path(), spec.height, spec.width);
  if (!f->ok()) return false;
  font_ = std::move(f);
  font_desc_ = descriptor;
  return true;
}

void Canvas::draw_text(const std::string& text) {
  if (!font_) return;
  // Moves the text position by what draw returns, so the next call continues from there.
  gx_ += font_->draw(*this, gx_, gy_, text, rgb_);
}

// Mode 3 fills and mode 2 draws the outline; other modes draw nothing. Corners may come in any
// order and belong to the rectangle.
void Canvas::rectangle(int mode, int x1, int y1, int x2, int y2) {
  if (mode != 2 && mode != 3) return;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  if (x2 < 0 || y2 < 0 || x1 >= w_ || y1 >= h_) return;
  const int cx1 = std::max(x1, 0), cx2 = std::min(x2, w_ - 1);
  const int cy1 = std::max(y1, 0), cy2 = std::min(y2, h_ - 1);
  if (mode == 3) {
    for (int y = cy1; y <= cy2; ++y) {
      touch(y, cx1, cx2);
      std::fill_n(px_.begin() + static_cast<ptrdiff_t>(y) * w_ + cx1, cx2 - cx1 + 1, rgb_);
    }
    return;
  }
  // The loops run over the visible part only, but the edges keep their true coordinates. With x1 =
  // -5 the left edge is meant for column -5 and must not appear in column 0, which relies on
  // set_pixel to ignore places outside.
  for (int x = cx1; x <= cx2; ++x) {
    set_pixel(x, y1, rgb_);
    set_pixel(x, y2, rgb_);
  }
  for (int y = cy1; y <= cy2; ++y) {
    set_pixel(x1, y, rgb_);
    set_pixel(x2, y, rgb_);
  }
}

bool Canvas::set_window(bool invert, double x1, double y1, double x2, double y2) {
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return false;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  // window_to_pixel divides by both extents, so an empty one is refused and the former window
  // stays.
  if (!(x2 > x1) || !(y2 > y1)) return false;
  win_ = true;
  invert_ = invert;
  wx1_ = x1;
  wy1_ = y1;
  wx2_ = x2;
  wy2_ = y2;
  return true;
}

// The window's corners map to the canvas's corner pixels: x1 to column 0
// and x2 to column width-1; with the invert flag y2 to the top row.
bool Canvas::window_to_pixel(double x, double y, int& px, int& py) const {
  double fx = x, fy = y;
  if (win_) {
    // With 101 columns and a window from 0 to 10, x = 5 gives 5 * 100 / 10 = column 50.
    fx = (x - wx1_) * (w_ - 1) / (wx2_ - wx1_);
    fy = invert_ ? (wy2_ - y) * (h_ - 1) / (wy2_ - wy1_) : (y - wy1_) * (h_ - 1) / (wy2_ - wy1_);
  }
  // Tested before the clamp, which would let a NaN through to the conversion to int.
  if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
  // Points far outside keep their side of the canvas without overflowing.
  fx = std::clamp(fx, -2.0 - kMaxSide, 2.0 * kMaxSide);
  fy = std::clamp(fy, -2.0 - kMaxSide, 2.0 * kMaxSide);
  px = NINT(fx);
  py = NINT(fy);
  return true;
}

void Canvas::rectangle_w(int mode, double x1, double y1, double x2, double y2) {
  int a, b, c, d;
  if (!window_to_pixel(x1, y1, a, b) || !window_to_pixel(x2, y2, c, d)) return;
  rectangle(mode, a, b, c, d);
}

void Canvas::set_pixel_w(double x, double y) {
  int px, py;
  if (window_to_pixel(x, y, px, py)) set_pixel(px, py, rgb_);
}

void Canvas::prepare_lines() {
  if (line_font_) return;
  line_font_ = std::make_unique<Font>(mono_font_path(), kLineFontHeight, 0);
  line_font_->load_glyphs();
}

void Canvas::write_line(const std::string& line) {
  prepare_lines();
  // The glyphs sit on a baseline 12 pixels below the top of the line.
  const int top = row_ * kLineHeight + 12 - line_font_->ascent();
  line_font_->draw(*this, 0, top, line, text_rgb_);
  ++row_;
}

// Mixes each colour byte separately; adding 127 rounds to the nearest. A byte of 10 over 0 with a
// = 200 gives (2000 + 127) / 255 = 8, where plain division would give 7. With a = 0 the pixel
// beneath comes back unchanged.
uint32_t Canvas::mix(uint32_t rgb, uint32_t under, unsigned a) {
  if (a >= 255) return rgb;
  uint32_t out = 0;
  for (int sh = 0; sh < 24; sh += 8) {
    const unsigned f = (rgb >> sh) & 0xFF, b = (under >> sh) & 0xFF;
    out |= ((f * a + b * (255 - a) + 127) / 255) << sh;
  }
  return out;
}

void Canvas::blend(int x, int y, uint32_t rgb, unsigned a) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  touch(y, x, x);
  uint32_t& p = px_[static_cast<size_t>(y) * w_ + x];
  p = mix(rgb, p, a);
}

// Text falls mostly on the background: its mixes there come from a table
// made once for the colour (the same formula), the rest pixel by pixel.
void Canvas::blend_span(int x, int y, uint32_t rgb, const uint8_t* cov, int n) {
  if (y < 0 || y >= h_) return;
  // Clips the span to the canvas: x = -3 and n = 10 start at q = 3. Trimming the zero coverage at
  // both ends then keeps the touched span narrow.
  int q0 = std::max(0, -x), q1 = std::min(n, w_ - x);
  while (q0 < q1 && cov[q0] == 0) ++q0;
  while (q1 > q0 && cov[q1 - 1] == 0) --q1;
  if (q0 >= q1) return;
  // The table holds for one pair of text colour and background, and is made again when either
  // changes.
  if (!mix_ready_ || mix_rgb_ != rgb || mix_under_ != bg_rgb_) {
    for (unsigned a = 0; a < 256; ++a) mixes_[a] = mix(rgb, bg_rgb_, a);
    mix_rgb_ = rgb;
    mix_under_ = bg_rgb_;
    mix_ready_ = true;
  }
  touch(y, x + q0, x + q1 - 1);
  uint32_t* row = px_.data() + static_cast<size_t>(y) * w_ + x;
  for (int q = q0; q < q1; ++q) {
    const unsigned a = cov[q];
    if (a == 0) continue;
    row[q] = row[q] == mix_under_ ? mixes_[a] : mix(rgb, row[q], a);
  }
}

// The order of the calls is the stored format, for writing and reading alike, so moving or adding
// one makes earlier data unreadable. The size is checked before the pixels because it decides how
// many are read.
template <class Ar, class Self>
void Canvas::fields(Ar& ar, Self& c) {
  static_assert(sizeof(int) == 4);
  ar.value(c.w_, "the canvas size");
  ar.value(c.h_, "the canvas size");
  if constexpr (Ar::kLoading)
    if (c.w_ < 0 || c.h_ < 0 || c.w_ > kMaxSide || c.h_ > kMaxSide)
      ar.fail("a canvas of " + std::to_string(c.w_) + " x " + std::to_string(c.h_) + " pixels is out of range");
  ar.vec(c.px_, static_cast<size_t>(c.w_) * static_cast<size_t>(c.h_), "the pixels");
  // Which loaded pixels differ from the background is not stored, so all rows count as drawn on
  // and the next clear repaints everything.
  if constexpr (Ar::kLoading) c.all_touched();
  ar.value(c.palette_, "the palette");
  ar.value(c.index_, "the colour index");
  ar.value(c.rgb_, "the colours");
  ar.value(c.text_rgb_, "the colours");
  ar.value(c.bg_rgb_, "the colours");
  ar.value(c.gx_, "the text position");
  ar.value(c.gy_, "the text position");
  ar.value(c.row_, "the text position");
  // A copy, because the canvas is const when saving; when loading, select_font sets the member
  // once the font has been opened.
  std::string font = c.font_desc_;
  ar.template text<uint32_t>(font, "the font", 4096);
  ar.flag(c.win_, "the coordinate window");
  ar.flag(c.invert_, "the coordinate window");
  ar.value(c.wx1_, "the coordinate window");
  ar.value(c.wy1_, "the coordinate window");
  ar.value(c.wx2_, "the coordinate window");
  ar.value(c.wy2_, "the coordinate window");
  if constexpr (Ar::kLoading) {
    ar.check(c.index_ >= 0 && c.index_ < kPaletteSize, "colour index out of range");
    if (!font.empty() && !c.select_font(font)) ar.fail("font \"" + font + "\" cannot be used");
  }
}

// The template's body is in this file only, so both uses are instantiated here for callers
// elsewhere to link to.
template void Canvas::fields(BinWriter&, const Canvas&);
template void Canvas::fields(BinReader&, Canvas&);

}  // namespace plasmosim::display
