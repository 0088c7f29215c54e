/*
 * Turns 0x00BBGGRR pixel arrays into PNG files and back, and lays a set of window images out as
 * one frame. Writing encodes the whole image into a string first and hands the file layer finished
 * bytes, so an encoding failure never reaches the disk. Composing paints each window over the
 * earlier ones in list order. The variant that returns pixels builds a canvas and a font for one
 * call, then relies on the one that works on a canvas kept by the caller.
 */
#include "pictures/png.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "io/atomic_file.h"
#include "model/errors.h"
#include "pictures/canvas.h"
#include "pictures/font.h"

namespace plasmosim::display {

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Passed instead of null because libpng would then use its own flush, which takes the I/O pointer
// for a FILE*, while here it is a std::string.
void no_flush(png_structp) {}

// The PNG file's bytes, in memory.  libpng reports errors through longjmp;
// the encoder keeps nothing that needs unwinding between setjmp and the
// calls that may jump.
bool encode_png(std::string& out, int w, int h, const std::vector<uint32_t>& px, std::string& err) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) {
    err = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    err = "out of memory";
    return false;
  }
  // Made before setjmp, so a jump back finds the buffer still alive and the failing return frees
  // it.
  std::vector<png_byte> row(static_cast<size_t>(w) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    err = "the PNG encoder failed";
    return false;
  }
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    const uint32_t* src = px.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      // Red sits in the lowest byte: 0x803000 is written as 0x00, 0x30, 0x80.
      row[3 * x] = static_cast<png_byte>(src[x] & 0xFF);
      row[3 * x + 1] = static_cast<png_byte>((src[x] >> 8) & 0xFF);
      row[3 * x + 2] = static_cast<png_byte>((src[x] >> 16) & 0xFF);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void write_png(const std::string& path, int w, int h, const std::vector<uint32_t>& pixels) {
  // The signs are tested before the product, and the exact size match keeps the encoder's row
  // pointers inside `pixels`.
  if (w < 1 || h < 1 || pixels.size() != static_cast<size_t>(w) * h)
    throw OutputError(path + ": cannot write an image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
  std::string bytes, err;
  if (!encode_png(bytes, w, h, pixels, err)) throw OutputError(path + ": cannot write the picture: " + err);
  // Pictures are many and cheap to make again: complete or absent, but not
  // forced to the disk one by one.
  write_file_atomic(path, bytes, /*durable=*/false);
}

bool read_png(const std::string& path, int& w, int& h, std::vector<uint32_t>& pixels) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str())) return false;
  // libpng converts to four bytes per pixel, which the loop below steps by; the alpha byte is
  // dropped.
  im.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> buf(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, buf.data(), 0, nullptr)) {
    png_image_free(&im);
    return false;
  }
  // The outputs are set only from here on, so a failed read leaves the caller's values as they
  // were.
  w = static_cast<int>(im.width);
  h = static_cast<int>(im.height);
  pixels.resize(static_cast<size_t>(w) * h);
  for (size_t k = 0; k < pixels.size(); ++k)
    pixels[k] = buf[4 * k] | (buf[4 * k + 1] << 8) | (static_cast<uint32_t>(buf[4 * k + 2]) << 16);
  return true;
}

// An empty result means that the size was refused.
std::vector<uint32_t> compose_frame(const std::vector<WindowImage>& windows, int width, int height) {
  Canvas frame;
  const Font font(sans_font_path(), 13, 0);
  if (!compose_frame_into(frame, font, windows, width, height)) return {};
  return frame.pixels();
}

bool compose_frame_into(Canvas& frame, const Font& font, const std::vector<WindowImage>& windows, int width,
                        int height) {
  constexpr uint32_t kDesk = 0x404040, kEdge = 0xA0A0A0, kBar = 0x803000, kTitle = 0xFFFFFF;
  frame.set_background(kDesk);
  if (!frame.configure(width, height)) return false;
  for (const WindowImage& w : windows) {
    // The window's x and y are the outer corner: a 100 x 50 canvas takes 102 x 70 pixels and
    // starts at (x + 1, y + 19).
    const int ow = w.width + 2 * kWindowBorder, oh = w.height + kTitleBar + 2 * kWindowBorder;
    frame.set_color_rgb(kEdge);
    frame.rectangle(3, w.x, w.y, w.x + ow - 1, w.y + oh - 1);
    frame.set_color_rgb(kBar);
    frame.rectangle(3, w.x + kWindowBorder, w.y + kWindowBorder, w.x + ow - 1 - kWindowBorder,
                    w.y + kWindowBorder + kTitleBar - 1);
    if (font.ok()) font.draw(frame, w.x + kWindowBorder + 4, w.y + kWindowBorder + 2, w.title, kTitle);
    // The canvas row by row, the part of each row inside the frame.
    const int cx = w.x + kWindowBorder, cy = w.y + kWindowBorder + kTitleBar;
    // Canvas columns x0 to x1 - 1 fall inside the frame: with cx = -10 and a width of 100 in a 770
    // frame, columns 10 to 99 land at frame column 0 onwards.
    const int x0 = std::max(0, -cx), x1 = std::min(w.width, width - cx);
    // A window with too few pixels keeps its border and title bar but gets no canvas, since the
    // copy would read past the end.
    if (x0 >= x1 || w.pixels.size() < static_cast<size_t>(w.width) * static_cast<size_t>(std::max(w.height, 0)))
      continue;
    for (int y = std::max(0, -cy); y < w.height && cy + y < height; ++y)
      std::memcpy(frame.row_span(cx + x0, cy + y, x1 - x0), &w.pixels[static_cast<size_t>(y) * w.width + x0],
                  static_cast<size_t>(x1 - x0) * sizeof(uint32_t));
  }
  return true;
}

}  // namespace plasmosim::display
