// The window set: a frame holding child windows, each a canvas bound to an
// output channel number.
//
// Drawing operations act on the current window: the one most recently
// opened or activated.  Operations on a channel that is not open, or with
// no current window, do nothing and report failure; the pictures never
// depend on those statuses.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pictures/canvas.h"

namespace plasmosim::display {

// Size of a character cell for window placement, in pixels: the cell of the
// fixed-pitch font of the text lines (7 pixels a character, 16 a line).  A
// window placed at (column, row) has its top left corner at
// (column * 7, row * 16) in the frame.
constexpr int kCellWidth = 7;
constexpr int kCellHeight = 16;

enum RectMode : int { kOutline = 2, kFilled = 3 };

struct Window {
  int channel = 0;
  std::string title;
  int column = 0, row = 0;  // placement in character cells
  Canvas canvas;
};

// A copy of one window's picture, for the screen and the PNG files.
struct WindowImage {
  int channel = 0;
  std::string title;
  int x = 0, y = 0;  // placement in pixels within the frame
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00BBGGRR, row by row
};

class Graphics {
 public:
  void size_frame(int x, int y, int w, int h);
  int frame_width() const { return frame_w_; }
  int frame_height() const { return frame_h_; }

  // Creates the window of `channel` (or finds it) and makes it current.
  void open(int channel);
  // Canvas size and title of the current window; -1 keeps the platform's
  // choice for the text columns, text rows, colours and font size.
  bool configure(int width, int height, int columns, int rows, int colours, int font_size, const std::string& title);
  bool place(int channel, int column, int row, int height, int width);
  bool activate(int channel);

  // The current window's canvas (nullptr when there is none).
  Canvas* current();
  const Window* window(int channel) const;
  Window* window(int channel);
  const std::vector<Window>& windows() const { return windows_; }

  // Operations on the current window.
  void clear(int area = 0);
  int set_color_index(int index);
  void set_color_rgb(uint32_t rgb);
  void set_text_color_rgb(uint32_t rgb);
  void set_background_rgb(uint32_t rgb);
  bool remap_palette(const uint32_t* rgb, int n);
  int init_fonts();
  bool select_font(const std::string& descriptor);
  void move_to(int x, int y);
  void draw_text(const std::string& text);
  void rectangle(int mode, int x1, int y1, int x2, int y2);
  bool set_window(bool invert, double x1, double y1, double x2, double y2);
  void rectangle_w(int mode, double x1, double y1, double x2, double y2);
  void set_pixel_w(double x, double y);

  // Formatted text to a channel: one line below the previous one.
  void write(int channel, const std::string& line);
  // Readies the channel's lines ahead of the first `write` (no allocation
  // when its lines are written later).
  void prepare_lines(int channel);

  std::vector<WindowImage> snapshot() const;
  // The same into `out`, whose buffers are kept for the next call; with a
  // channel, only that window (none when it is not open).
  void snapshot_into(std::vector<WindowImage>& out, int channel = 0) const;

  // The saved state, walked by save (Self const, a BinWriter) and by load
  // (a fresh window set, a BinReader); see io/binio.h.
  template <class Ar, class Self>
  static void fields(Ar& ar, Self& self);

 private:
  int frame_x_ = 0, frame_y_ = 0, frame_w_ = 0, frame_h_ = 0;
  std::vector<Window> windows_;  // in the order they were opened
  int current_ = 0;
};

}  // namespace plasmosim::display
