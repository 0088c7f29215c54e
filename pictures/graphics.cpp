/*
 * Keeps the list of windows and passes drawing calls to the canvas of the current one. The current
 * window is held as a channel number and looked up at each call, so it stays valid when the list
 * grows. Text lines, placement and line preparation name their channel instead and leave the
 * current window alone. Snapshots copy the pictures out for use elsewhere, and fields() walks the
 * same state for saving and loading.
 */
#include "pictures/graphics.h"

#include "io/binio.h"
#include "pictures/font.h"

namespace plasmosim::display {

void Graphics::size_frame(int x, int y, int w, int h) {
  frame_x_ = x;
  frame_y_ = y;
  frame_w_ = w;
  frame_h_ = h;
}

// The pointer is into a vector: opening another window may move the elements, so do not keep it
// across open().
Window* Graphics::window(int channel) {
  for (auto& w : windows_)
    if (w.channel == channel) return &w;
  return nullptr;
}

const Window* Graphics::window(int channel) const {
  for (const auto& w : windows_)
    if (w.channel == channel) return &w;
  return nullptr;
}

Canvas* Graphics::current() {
  Window* w = window(current_);
  return w ? &w->canvas : nullptr;
}

void Graphics::open(int channel) {
  // Opening a channel again keeps its canvas, title and place, and just makes it current.
  if (!window(channel)) {
    windows_.emplace_back();
    windows_.back().channel = channel;
  }
  current_ = channel;
}

bool Graphics::configure(int width, int height, int, int, int, int, const std::string& title) {
  Window* w = window(current_);
  // The title changes only if the canvas accepts the size. The four unnamed arguments have no
  // effect.
  if (!w || !w->canvas.configure(width, height)) return false;
  w->title = title;
  return true;
}

bool Graphics::place(int channel, int column, int row, int, int) {
  Window* w = window(channel);
  if (!w) return false;
  w->column = column;
  w->row = row;
  return true;
}

bool Graphics::activate(int channel) {
  // Unlike open(), this creates nothing; on failure the previous window stays current.
  if (!window(channel)) return false;
  current_ = channel;
  return true;
}

void Graphics::clear(int) {
  if (Canvas* c = current()) c->clear();
}

int Graphics::set_color_index(int index) {
  Canvas* c = current();
  return c ? c->set_color_index(index) : -1;
}

void Graphics::set_color_rgb(uint32_t rgb) {
  if (Canvas* c = current()) c->set_color_rgb(rgb);
}

void Graphics::set_text_color_rgb(uint32_t rgb) {
  if (Canvas* c = current()) c->set_text_color(rgb);
}

void Graphics::set_background_rgb(uint32_t rgb) {
  if (Canvas* c = current()) c->set_background(rgb);
}

bool Graphics::remap_palette(const uint32_t* rgb, int n) {
  Canvas* c = current();
  return c && c->remap_palette(rgb, n);
}

int Graphics::init_fonts() {
  // The typefaces on offer: a proportional one (for Arial, Helvetica and
  // the like) and a fixed-pitch one (Courier), when their files load.
  int n = 0;
  // The result is 0, 1 or 2. Each font is loaded here just to test its file and is dropped at
  // once.
  for (const std::string& p : {sans_font_path(), mono_font_path()})
    if (Font(p, 12, 0).ok()) ++n;
  return n;
}

bool Graphics::select_font(const std::string& descriptor) {
  Canvas* c = current();
  return c && c->select_font(descriptor);
}

void Graphics::move_to(int x, int y) {
  if (Canvas* c = current()) c->move_to(x, y);
}

void Graphics::draw_text(const std::string& text) {
  if (Canvas* c = current()) c->draw_text(text);
}

void Graphics::rectangle(int mode, int x1, int y1, int x2, int y2) {
  if (Canvas* c = current()) c->rectangle(mode, x1, y1, x2, y2);
}

bool Graphics::set_window(bool invert, double x1, double y1, double x2, double y2) {
  Canvas* c = current();
  return c && c->set_window(invert, x1, y1, x2, y2);
}

void Graphics::rectangle_w(int mode, double x1, double y1, double x2, double y2) {
  if (Canvas* c = current()) c->rectangle_w(mode, x1, y1, x2, y2);
}

void Graphics::set_pixel_w(double x, double y) {
  if (Canvas* c = current()) c->set_pixel_w(x, y);
}

void Graphics::write(int channel, const std::string& line) {
  if (Window* w = window(channel)) w->canvas.write_line(line);
}

void Graphics::prepare_lines(int channel) {
  if (Window* w = window(channel)) w->canvas.prepare_lines();
}

std::vector<WindowImage> Graphics::snapshot() const {
  std::vector<WindowImage> out;
  snapshot_into(out);
  return out;
}

void Graphics::snapshot_into(std::vector<WindowImage>& out, int channel) const {
  size_t n = 0;
  for (const auto& w : windows_) {
    // Channel 0 stands for all windows here.
    if (channel != 0 && w.channel != channel) continue;
    // Entries left from an earlier call are overwritten in place, so their pixel buffers are
    // reused when large enough.
    if (n == out.size()) out.emplace_back();
    WindowImage& im = out[n++];
    im.channel = w.channel;
    im.title = w.title;
    // Column 10, row 3 becomes x = 70, y = 48.
    im.x = w.column * kCellWidth;
    im.y = w.row * kCellHeight;
    im.width = w.canvas.width();
    im.height = w.canvas.height();
    im.pixels.assign(w.canvas.pixels().begin(), w.canvas.pixels().end());
  }
  // Drops entries left over from a call that returned more windows.
  out.resize(n);
}

template <class Ar, class Self>
void Graphics::fields(Ar& ar, Self& g) {
  // The order of these calls is the order of the data when saved, so changing it changes the
  // format for both directions.
  ar.value(g.frame_x_, "the frame");
  ar.value(g.frame_y_, "the frame");
  ar.value(g.frame_w_, "the frame");
  ar.value(g.frame_h_, "the frame");
  ar.value(g.current_, "the current window");
  uint32_t n = static_cast<uint32_t>(g.windows_.size());
  ar.value(n, "the window count");
  // When loading, n now holds the stored count; it is checked before the windows are made, and the
  // loop below then fills them.
  if constexpr (Ar::kLoading) {
    if (n > 64) ar.fail(std::to_string(n) + " windows is out of range");
    g.windows_.resize(n);
  }
  for (auto& w : g.windows_) {
    ar.value(w.channel, "a window's channel");
    ar.template text<uint32_t>(w.title, "a window's title", 4096);
    ar.value(w.column, "a window's place");
    ar.value(w.row, "a window's place");
    Canvas::fields(ar, w.canvas);
  }
}

// The template's body is in this source file, so both uses have to be instantiated here.
template void Graphics::fields(BinWriter&, const Graphics&);
template void Graphics::fields(BinReader&, Graphics&);

}  // namespace plasmosim::display
