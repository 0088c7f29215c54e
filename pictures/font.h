// Text rendering with FreeType.
//
// A `Font` is one typeface at one size.  Glyphs are rendered with 8-bit
// coverage and blended over the canvas in the text's colour, so the same
// string always gives the same pixels with the same FreeType and font files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plasmosim::display {

class Canvas;

// The font files the windows use.  The typeface the program asks for,
// Arial, is drawn with Liberation Sans, which has the same metrics.  Each is
// the file PLASMOSIM_SANS_FONT (PLASMOSIM_MONO_FONT) names, else the first
// of font_candidates that exists (the system's Liberation fonts, then the
// copies an installed Python package carries), else the system's path.
std::string sans_font_path();
std::string mono_font_path();

// Where a font file `file` is looked for, in order: `system_dir`, then
// beside `own_dir` (the folder of the program or of the extension module
// this code runs in; none when empty).
std::vector<std::string> font_candidates(const std::string& file, const std::string& system_dir,
                                         const std::string& own_dir);

// A note for the user when a font file is missing (the pictures then have
// no text); empty when both are there.
std::string missing_fonts_note();

// A font descriptor such as "t'Arial'h12w5": typeface, height and average
// character width in pixels.  Missing parts keep the given defaults.
struct FontSpec {
  std::string face = "Arial";
  int height = 12;
  int width = 0;  // 0: the typeface's own proportion
  bool ok = true;
};
FontSpec parse_font_spec(const std::string& descriptor);

class Font {
 public:
  // Loads the font file and sizes it so that ascent + descent is `height`
  // pixels and the average character width `width` pixels (0: in
  // proportion).  A font that cannot be loaded draws nothing.
  Font(const std::string& path, int height, int width);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  bool ok() const;
  int height() const { return height_; }
  int width() const { return width_; }
  const std::string& path() const { return path_; }
  int ascent() const;

  // Draws `text` with its top left at (x, y) in the colour 0x00BBGGRR and
  // returns the advance in pixels.  Pixels outside the canvas are skipped.
  int draw(Canvas& c, int x, int y, const std::string& text, uint32_t rgb) const;

  // Renders every printable ASCII glyph now, so that drawing text made of
  // them allocates nothing later (a glyph is otherwise rendered the first
  // time it is drawn; either way its pixels are the same).
  void load_glyphs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  int height_, width_;
};

}  // namespace plasmosim::display
