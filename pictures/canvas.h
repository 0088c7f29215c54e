// One window's picture: its pixel buffer and its own drawing state.
//
// Pixels hold 0x00BBGGRR values (red in the lowest byte).  Every drawing
// operation clips to the canvas: nothing is ever written outside it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plasmosim::display {

class Font;

// The standard 16-colour palette, VGA order and values.
extern const std::array<uint32_t, 16> kStandardPalette;

// Height of one line of formatted text written to a channel, in pixels.
constexpr int kLineHeight = 16;

class Canvas {
 public:
  static constexpr int kPaletteSize = 256;

  Canvas();
  ~Canvas();
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;

  // A new pixel buffer of w x h filled with the background colour
  // (false, and nothing changed, for sizes that are not positive or too large).
  bool configure(int w, int h);

  int width() const { return w_; }
  int height() const { return h_; }
  const std::vector<uint32_t>& pixels() const { return px_; }
  uint32_t pixel(int x, int y) const { return px_[static_cast<size_t>(y) * w_ + x]; }

  // Fills the canvas with the background colour; text lines start again at
  // the top left.
  void clear();

  // The current drawing colour by palette index; returns the previous index.
  // An index outside the palette leaves the colour as it is.
  int set_color_index(int index);
  void set_color_rgb(uint32_t rgb);
  void set_text_color(uint32_t rgb) { text_rgb_ = rgb; }
  void set_background(uint32_t rgb) { bg_rgb_ = rgb; }
  uint32_t color() const { return rgb_; }
  int color_index() const { return index_; }
  uint32_t background() const { return bg_rgb_; }

  // Replaces the palette: entry n becomes index n (the rest keep theirs).
  bool remap_palette(const uint32_t* rgb, int n);
  uint32_t palette(int index) const { return palette_[static_cast<size_t>(index)]; }

  // Selects the font of `draw_text` ("t'Arial'h12w5"); false when the
  // descriptor cannot be used (the previous font stays).
  bool select_font(const std::string& descriptor);
  const std::string& font_descriptor() const { return font_desc_; }

  void move_to(int x, int y) {
    gx_ = x;
    gy_ = y;
  }
  int text_x() const { return gx_; }
  // Draws in the current drawing colour and advances the text position.
  void draw_text(const std::string& text);

  // Mode 2 outline, 3 filled; corners in either order, far edges included.
  void rectangle(int mode, int x1, int y1, int x2, int y2);

  // Real coordinate window: (x1, y1) and (x2, y2) in either order map to the
  // canvas corners; with `invert`, y grows upwards.  False (window kept)
  // for an empty or non-finite window.
  bool set_window(bool invert, double x1, double y1, double x2, double y2);
  bool window_to_pixel(double x, double y, int& px, int& py) const;
  void rectangle_w(int mode, double x1, double y1, double x2, double y2);
  void set_pixel_w(double x, double y);

  // One line of formatted text in the text colour, below the previous one.
  void write_line(const std::string& line);
  // Loads the font of `write_line` and its glyphs ahead of the first line,
  // so that writing lines allocates nothing.
  void prepare_lines();

  // The n pixels from (x, y) along row y, for the caller to write, or null
  // unless all of them lie inside the canvas.
  uint32_t* row_span(int x, int y, int n) {
    if (x < 0 || y < 0 || n < 0 || y >= h_ || x > w_ - n) return nullptr;
    if (n > 0) touch(y, x, x + n - 1);
    return px_.data() + static_cast<size_t>(y) * w_ + x;
  }

  void set_pixel(int x, int y, uint32_t rgb) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) {
      touch(y, x, x);
      px_[static_cast<size_t>(y) * w_ + x] = rgb;
    }
  }
  // Mixes `rgb` into the pixel with coverage a (0..255).
  void blend(int x, int y, uint32_t rgb, unsigned a);
  // The same for the n pixels from (x, y) along row y, coverage cov[0..n),
  // those outside the canvas left out.
  void blend_span(int x, int y, uint32_t rgb, const uint8_t* cov, int n);

  // The saved state, walked by save (Self const, a BinWriter) and by load
  // (a fresh canvas, a BinReader); see io/binio.h.
  template <class Ar, class Self>
  static void fields(Ar& ar, Self& self);

 private:
  // Row y may differ from `clean_rgb_` in columns x1..x2 from now on.
  void touch(int y, int x1, int x2) {
    int32_t& lo = dirty_lo_[static_cast<size_t>(y)];
    int32_t& hi = dirty_hi_[static_cast<size_t>(y)];
    if (x1 < lo) lo = x1;
    if (x2 > hi) hi = x2;
  }
  // Every row clean (all of it `clean_rgb_`), or every row touched.
  void all_clean();
  void all_touched();
  // The mix of `rgb` into `under` with coverage a, by channel.
  static uint32_t mix(uint32_t rgb, uint32_t under, unsigned a);

  int w_ = 0, h_ = 0;
  std::vector<uint32_t> px_;
  // Where each row may differ from the colour the canvas was last filled
  // with (lo > hi: nowhere), so that a clear fills only those columns.
  std::vector<int32_t> dirty_lo_, dirty_hi_;
  uint32_t clean_rgb_ = 0;
  // The mixes of the last blended colour into the background by coverage
  // (a cache: `mix_rgb_` into `mix_under_`, none while `mix_ready_` is false).
  std::array<uint32_t, 256> mixes_{};
  uint32_t mix_rgb_ = 0, mix_under_ = 0;
  bool mix_ready_ = false;
  std::array<uint32_t, kPaletteSize> palette_{};
  int index_ = 15;
  uint32_t rgb_ = 0xFFFFFF;
  uint32_t text_rgb_ = 0xFFFFFF;
  uint32_t bg_rgb_ = 0x000000;
  int gx_ = 0, gy_ = 0;
  int row_ = 0;
  std::string font_desc_;
  std::unique_ptr<Font> font_;
  std::unique_ptr<Font> line_font_;
  bool win_ = false, invert_ = false;
  double wx1_ = 0, wy1_ = 0, wx2_ = 0, wy2_ = 0;
};

}  // namespace plasmosim::display
