// PNG files of the pictures and of the whole frame.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pictures/canvas.h"
#include "pictures/font.h"
#include "pictures/graphics.h"

namespace plasmosim::display {

// Writes a w x h image of 0x00BBGGRR pixels as an 8-bit RGB PNG.  The file
// is written under a temporary name in the same directory and renamed when
// complete.  OutputError naming the file when it cannot be written.
void write_png(const std::string& path, int w, int h, const std::vector<uint32_t>& pixels);

// Reads an 8-bit RGB or RGBA PNG back as 0x00BBGGRR pixels (false when the
// file is not such a PNG).
bool read_png(const std::string& path, int& w, int& h, std::vector<uint32_t>& pixels);

// Decorations of a window in the frame image: a border and a title bar
// above the canvas.
constexpr int kWindowBorder = 1;
constexpr int kTitleBar = 18;

// The frame with every window drawn in place, in the order they were opened
// (later ones on top), each with a title bar holding its title.  Whatever
// falls outside the frame is clipped.
std::vector<uint32_t> compose_frame(const std::vector<WindowImage>& windows, int width, int height);

// The same into `frame` (laid out again at width x height), with the title
// font given: for a caller that composes many frames (a movie) and keeps
// the canvas and the font from one frame to the next.  False when the size
// is refused.
bool compose_frame_into(Canvas& frame, const Font& font, const std::vector<WindowImage>& windows, int width,
                        int height);

}  // namespace plasmosim::display
