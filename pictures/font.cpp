/*
 * Finds the font files, parses font descriptors, and rasterises text through FreeType onto a
 * Canvas. A path comes from the environment or from a search of the system and package folders.
 * The Font constructor opens that file and scales it to a pixel cell, leaving a null face on any
 * failure. Drawing then fetches each byte's glyph from a cache filled on first use and hands its
 * coverage rows to the canvas, which clips them. A null face yields empty glyphs, so a missing
 * font costs the text but raises no error.
 */
#include "pictures/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "pictures/canvas.h"

namespace plasmosim::display {

namespace {

namespace fs = std::filesystem;

// The folders of the files this code may have been loaded from: the
// Python package's extension module (the shared object holding this
// function), and the program (for the main executable dladdr gives only
// the name it was started by).
std::vector<std::string> own_folders() {
  std::vector<std::string> dirs;
  auto add = [&](const fs::path& file) {
    std::error_code ec;
    const fs::path p = fs::canonical(file, ec);
    if (ec) return;
    const std::string d = p.parent_path().string();
    // When this code is linked into the program itself, both lookups below give the same folder,
    // which is kept once.
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  };
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folders), &info) != 0 && info.dli_fname && *info.dli_fname)
    add(info.dli_fname);
  add("/proc/self/exe");
  return dirs;
}

}  // namespace

// The system path must stay first: search_font skips that entry for later folders and falls back
// to it when nothing exists.
std::vector<std::string> font_candidates(const std::string& file, const std::string& system_dir,
                                         const std::string& own_dir) {
  std::vector<std::string> c{system_dir + "/" + file};
  if (!own_dir.empty()) {
    // The copies an installed package carries: beside the extension module
    // (plasmosim/fonts), and for the program, which the wheel keeps in a
    // folder of its own beside the package (plasmosim.scripts/).
    c.push_back(own_dir + "/fonts/" + file);
    c.push_back(own_dir + "/../plasmosim/fonts/" + file);
  }
  return c;
}

namespace {

std::string search_font(const std::string& file) {
  const std::string system_dir = "/usr/share/fonts/truetype/liberation";
  std::vector<std::string> c = font_candidates(file, system_dir, "");
  for (const std::string& dir : own_folders()) {
    const std::vector<std::string> more = font_candidates(file, system_dir, dir);
    c.insert(c.end(), more.begin() + 1, more.end());
  }
  for (const std::string& p : c) {
    std::error_code ec;
    // Normalising turns /x/plasmosim.scripts/../plasmosim/fonts/F into /x/plasmosim/fonts/F.
    if (fs::is_regular_file(p, ec)) return fs::path(p).lexically_normal().string();
  }
  return c.front();
}

// A variable set to the empty string counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::string sans_font_path() {
  // The folders are searched once per process, but the environment is read on every call. A path
  // named there is returned without checking that it exists.
  static const std::string found = search_font("LiberationSans-Regular.ttf");
  return env_or("PLASMOSIM_SANS_FONT", found);
}

std::string mono_font_path() {
  static const std::string found = search_font("LiberationMono-Regular.ttf");
  return env_or("PLASMOSIM_MONO_FONT", found);
}

std::string missing_fonts_note() {
  std::string missing;
  for (const std::string& p : {sans_font_path(), mono_font_path()}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) missing += (missing.empty() ? "" : ", ") + p;
  }
  if (missing.empty()) return {};
  return "the pictures are drawn without their text: no font file at " + missing +
         " (install the Liberation fonts, e.g. Debian's fonts-liberation, or name the files in "
         "PLASMOSIM_SANS_FONT and PLASMOSIM_MONO_FONT)";
}

// Stops at the first bad option with ok false; the fields read before it keep their new values. A
// repeated option overrides the earlier one.
FontSpec parse_font_spec(const std::string& d) {
  // Options follow one another: t'face' h<n> w<n>; letters in either case.
  FontSpec f;
  size_t i = 0;
  auto number = [&](int& out) {
    size_t j = i;
    while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) ++j;
    // At least one digit and at most four, so atoi cannot overflow: "h12w5" reads 12 and stops at
    // the w, while "h12345" fails.
    if (j == i || j - i > 4) {
      f.ok = false;
      return;
    }
    out = std::atoi(d.substr(i, j - i).c_str());
    i = j;
  };
  while (i < d.size() && f.ok) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(d[i])));
    ++i;
    if (c == 't') {
      if (i >= d.size() || d[i] != '\'') {
        f.ok = false;
        break;
      }
      const size_t end = d.find('\'', i + 1);
      if (end == std::string::npos) {
        f.ok = false;
        break;
      }
      f.face = d.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (c == 'h') {
      number(f.height);
    } else if (c == 'w') {
      number(f.width);
    } else if (c == ' ') {
      continue;
    } else {
      f.ok = false;  // options this layer does not offer
    }
  }
  // Width 0 passes, since it means the typeface's own proportion; height 0 does not.
  if (f.height < 1 || f.height > 400 || f.width > 400) f.ok = false;
  return f;
}

struct Font::Impl {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  int ascent = 0;
  struct Glyph {
    bool loaded = false;
    int left = 0, top = 0, w = 0, h = 0, advance = 0;
    std::vector<uint8_t> cov;  // w*h coverage, rows from the top
  };
  // Filled from const methods, so threads sharing a Font must not draw with it at the same time.
  mutable Glyph glyphs[256];

  const Glyph& glyph(unsigned char ch) const {
    Glyph& g = glyphs[ch];
    if (g.loaded) return g;
    // Marked before loading, so a glyph that fails stays empty with advance 0 and is not tried
    // again.
    g.loaded = true;
    if (!face) return g;
    if (FT_Load_Char(face, ch, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return g;
    const FT_GlyphSlot s = face->glyph;
    // FreeType advances are in 1/64 pixel; adding 32 rounds to nearest: 424 (6.625 pixels) gives
    // 456 >> 6 = 7.
    g.advance = static_cast<int>((s->advance.x + 32) >> 6);
    g.left = s->bitmap_left;
    g.top = s->bitmap_top;
    const FT_Bitmap& b = s->bitmap;
    if (b.pixel_mode != FT_PIXEL_MODE_GRAY) return g;
    g.w = static_cast<int>(b.width);
    g.h = static_cast<int>(b.rows);
    g.cov.resize(static_cast<size_t>(g.w) * g.h);
    for (int r = 0; r < g.h; ++r)
      for (int x = 0; x < g.w; ++x) {
        // Bitmap rows may be padded, so the source steps by the pitch while cov is packed at g.w
        // bytes a row.
        const int span = b.pitch >= 0 ? b.pitch : -b.pitch;
        const unsigned char* row = b.buffer + static_cast<ptrdiff_t>(r) * span;
        if (b.pitch < 0) row = b.buffer + static_cast<ptrdiff_t>(g.h - 1 - r) * span;
        g.cov[static_cast<size_t>(r) * g.w + x] = row[x];
      }
    return g;
  }

  ~Impl() {
    // The face goes first: closing the library also frees its faces, and the face would then be
    // released twice.
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

Font::Font(const std::string& path, int height, int width)
    : impl_(std::make_unique<Impl>()), path_(path), height_(height), width_(width) {
  Impl& m = *impl_;
  if (FT_Init_FreeType(&m.lib) != 0) {
    m.lib = nullptr;
    return;
  }
  if (FT_New_Face(m.lib, path.c_str(), 0, &m.face) != 0) {
    m.face = nullptr;
    return;
  }
  const double em = m.face->units_per_EM > 0 ? m.face->units_per_EM : 2048.0;
  // FreeType gives the descender as negative below the baseline; desc is held as a positive depth.
  double asc = m.face->ascender, desc = -m.face->descender, avg = em / 2;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(m.face, FT_SFNT_OS2))) {
    if (os2->usWinAscent + os2->usWinDescent > 0) {
      asc = os2->usWinAscent;
      desc = os2->usWinDescent;
    }
    if (os2->xAvgCharWidth > 0) avg = os2->xAvgCharWidth;
  }
  // The height is the whole cell (ascent + descent); the width the average
  // character width.
  const double ypx = height * em / (asc + desc);
  const double xpx = width > 0 ? width * em / avg : ypx;
  // Sizes are passed in 1/64 point, and at 72 dpi a point is one pixel.
  if (FT_Set_Char_Size(m.face, static_cast<FT_F26Dot6>(std::lround(xpx * 64)),
                       static_cast<FT_F26Dot6>(std::lround(ypx * 64)), 72, 72) != 0) {
    // Dropping the face makes ok() false, so an unsized font is never drawn with.
    FT_Done_Face(m.face);
    m.face = nullptr;
    return;
  }
  m.ascent = static_cast<int>(std::lround(asc * ypx / em));
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Font::~Font() = default;

bool Font::ok() const { return impl_->face != nullptr; }
int Font::ascent() const { return impl_->ascent; }

void Font::load_glyphs() const {
  for (int ch = 32; ch <= 126; ++ch) (void)impl_->glyph(static_cast<unsigned char>(ch));
}

int Font::draw(Canvas& c, int x, int y, const std::string& text, uint32_t rgb) const {
  const int base = y + impl_->ascent;
  int pen = x;
  // Each byte is one character code; unsigned keeps bytes from 128 up within the 256 cache
  // entries.
  for (unsigned char ch : text) {
    const Impl::Glyph& g = impl_->glyph(ch);
    for (int r = 0; r < g.h; ++r)
      c.blend_span(pen + g.left, base - g.top + r, rgb, g.cov.data() + static_cast<size_t>(r) * g.w, g.w);
    pen += g.advance;
  }
  return pen - x;
}

}  // namespace plasmosim::display
