#include "pictures/pictures.h"

#include <algorithm>
#include <atomic>

#include "io/binio.h"
#include "model/convert.h"
#include "pictures/format.h"
#include "pictures/kernels.h"

namespace plasmosim::display {

namespace {

constexpr const char* kFontDescriptor = "t'Arial'h12w5";
constexpr int kPlaceH = 570, kPlaceW = 770;
constexpr uint32_t kMagic = 0x50534450;  // "PDSP"
constexpr uint32_t kVersion = 1;
// The sizes of the windows that do not grow with the lattice: the
// population curves (9), the counters (22) and the stage histogram (55).
constexpr int kCurvesW = 450, kCurvesH = 350;
constexpr int kCountersW = 300, kCountersH = 80;
constexpr int kHistogramW = 300, kHistogramH = 220;

// The glucose and lactate fields follow the free-parasite classes.
int glucose_field(const State& S) { return S.Nclas + 1; }
int lactate_field(const State& S) { return S.Nclas + 2; }

// Mean initial amount per site of field k, as a 4-byte real.
float mean_per_site(const State& S, int k) {
  const float A = static_cast<float>(S.Ngrid * S.Ngrid);
  return static_cast<float>(static_cast<double>(S.Cini[k]) / A);
}

}  // namespace

std::vector<uint32_t> heat_palette() {
  std::vector<uint32_t> p(256, 0);
  for (uint32_t k = 1; k <= 15; ++k) p[k] = 0x0F + 16 * k;                               // red ramp
  for (uint32_t k = 16; k <= 31; ++k) p[k] = 0x0000FF | ((0x0F + 16 * (k - 16)) << 8);   // then green
  for (uint32_t k = 32; k <= 47; ++k) p[k] = 0x00FFFF | ((0x0F + 16 * (k - 32)) << 16);  // then blue
  p[kHeatWhite] = 0xFFFFFF;
  return p;
}

namespace {

// The colour of a site by its counts of types 0..5.
inline int occupancy_colour(const int32_t* o, bool occupied) {
  if (!occupied) return 0;
  // The highest type present decides; a site holding only type 5 (for
  // which no colour is defined) shows light magenta.
  int c = 13;
  if (o[0] >= 1) c = 12;
  if (o[1] >= 1) c = 14;
  if (o[2] >= 1) c = 6;
  if (o[3] >= 1) c = 7;
  if (o[4] >= 1) c = 5;
  return c;
}

}  // namespace

std::string initial_mean_text(const State& S, int k) {
  const float ini = k >= 1 && static_cast<size_t>(k) < S.Cini.size() ? S.Cini[k] : 0.0f;
  return fmt_I(INT(ini / static_cast<float>(S.Ngrid * S.Ngrid)), 9);
}

void counter_lines(const State& S, int32_t Ipas, std::string (&out)[4]) {
  const float Hores = static_cast<float>(Ipas / 10.0);
  out[0].assign("  Hores    =");
  out[0] += fmt_F(Hores, 10, 2);
  out[0] += "    Npt =";
  out[0] += fmt_I(Ipas, 7);
  out[1].assign("  Neritro   =");
  out[1] += fmt_I(S.Npt, 9);
  out[2].assign("  Ninfect   =");
  out[2] += fmt_I(S.Ninft, 9);
  out[3].assign("  Nplasmo  =");
  out[3] += fmt_I(S.Nfreep, 9);
}

std::vector<std::string> counter_lines(const State& S, int32_t Ipas) {
  std::string out[4];
  counter_lines(S, Ipas, out);
  return {out[0], out[1], out[2], out[3]};
}

uint64_t pictures_bytes(int32_t Ngrid, int copies) {
  const uint64_t N = static_cast<uint64_t>(std::max(Ngrid, 0));
  const uint64_t side = N + static_cast<uint64_t>(lattice_margin(Ngrid));
  const uint64_t fixed = kCurvesW * kCurvesH + kCountersW * kCountersH + kHistogramW * kHistogramH;
  const uint64_t windows = (4 * side * side + fixed) * sizeof(uint32_t);
  return windows * (1 + static_cast<uint64_t>(std::max(copies, 0))) + N * N * sizeof(int32_t);
}

void Pictures::on_setup(const State& S) { INIGRAF(S); }

void Pictures::on_step(const State& S, int32_t step) { SORTID(S, step); }

Workers& Pictures::row_workers(const State& S) {
  if (S.workers->count() > 1 || S.Ngrid < helper_from_) return *S.workers;
  if (!helper_) helper_ = std::make_unique<Workers>(2);
  return *helper_;
}

void Pictures::INIGRAF(const State& S) {
  const int32_t N = S.Ngrid;
  ngrid_ = N;
  row_workers(S);
  g_ = Graphics();
  g_.size_frame(0, 0, kFrameWidth, kFrameHeight);
  Marg = lattice_margin(N);
  Xoff = Marg / 2;
  Yoff = Marg / 2;
  const std::string Tgrid = fmt_I(N, 4);

  // The two caption lines and the frame of a lattice window.
  auto captions_and_frame = [&](const char* caption, const std::string& extra) {
    g_.init_fonts();
    g_.select_font(kFontDescriptor);
    g_.move_to(2, 2);
    g_.draw_text("Q ");
    g_.draw_text(Tgrid);
    g_.move_to(2, 14);
    g_.draw_text(caption);
    if (!extra.empty()) g_.draw_text(extra);
    g_.rectangle(kOutline, Xoff + N, Yoff + N, Xoff, Yoff);
  };

  // The erythrocytes and the free parasites.
  struct Lattice {
    int channel;
    const char* title;
    int column;
    const char* caption;
  };
  for (const Lattice& w :
       {Lattice{7, "7 els eritrocits", 0, "  eritrocits "}, Lattice{8, "8 els plasmodiums", 25, "  plasmodiums"}}) {
    g_.open(w.channel);
    g_.configure(Marg + N, Marg + N, -1, -1, -1, -1, w.title);
    g_.clear(0);
    g_.place(w.channel, w.column, 0, kPlaceH, kPlaceW);
    captions_and_frame(w.caption, "");
  }

  // The population curves: x over the run's steps, y upwards to Nmax.
  g_.open(9);
  g_.configure(kCurvesW, kCurvesH, -1, -1, -1, -1, "9 poblacio");
  g_.set_text_color_rgb(0xFFFFFF);
  g_.set_background_rgb(0x000000);
  g_.set_color_rgb(0xFFFFFF);
  g_.clear(0);
  g_.place(9, 0, 12, kPlaceH, kPlaceW);
  g_.set_window(true, 1.025 * S.Npas, 1.12 * S.Nmax, -0.025 * S.Npas, -0.025 * S.Nmax);
  g_.write(9, std::string("Vermell: Neritr/10") + "    " + " Groc: Neritr inf" + "    " + "Nmax =" + fmt_I(S.Nmax, 6));
  g_.rectangle_w(kOutline, S.Npas, S.Nmax, 0.0, 0.0);

  // The counters.
  g_.open(22);
  g_.configure(kCountersW, kCountersH, -1, -1, -1, -1, "22 temporal");
  g_.set_color_index(9);
  g_.set_text_color_rgb(0xFFFFFF);
  g_.set_background_rgb(0x000000);
  g_.clear(0);
  g_.place(22, 66, 28, kPlaceH, kPlaceW);
  g_.prepare_lines(22);
  for (std::string& line : lines_) line.reserve(64);

  // The glucose and lactate maps, on the heat palette.
  const std::vector<uint32_t> Ipal = heat_palette();
  struct Map {
    int channel;
    const char* title;
    int column;
    const char* caption;
    int field;
  };
  for (const Map& w : {Map{51, "51 glucosa", 50, "  glucosa ini ", glucose_field(S)},
                       Map{52, "52 lactat", 75, "  lactosa ini ", lactate_field(S)}}) {
    g_.open(w.channel);
    const std::string Tini = initial_mean_text(S, w.field);
    g_.configure(Marg + N, Marg + N, -1, -1, -1, -1, w.title);
    g_.remap_palette(Ipal.data(), static_cast<int>(Ipal.size()));
    g_.set_text_color_rgb(0xFFFFFF);
    g_.set_background_rgb(0x000000);
    g_.clear(0);
    g_.place(w.channel, w.column, 0, kPlaceH, kPlaceW);
    g_.set_color_rgb(0xFFFFFF);
    captions_and_frame(w.caption, Tini);
  }

  // The stage histogram; its bars take colour 9.
  g_.open(55);
  g_.configure(kHistogramW, kHistogramH, -1, -1, -1, -1, "Cell biomass distribution");
  g_.set_color_index(9);
  g_.clear(0);
  g_.place(55, 66, 12, kPlaceH, kPlaceW);

  Ivis.assign(static_cast<size_t>(N) * N, 0);
  drawn_in_row_.assign(static_cast<size_t>(N), 0);
  marker = 0;
  Hmax = 0;
  last_step_ = 0;
}

namespace {
// Rows a thread takes at a time.
constexpr int32_t kRowsTaken = 8;

}  // namespace

void Pictures::SORTID(const State& S, int32_t Ipas) {
  if (!ready() || S.Ngrid != ngrid_) return;
  if (marker != 2001) {
    Islo = 1;
    Ishi = 700;
    Iwid = 14;
    Xlo = Islo - 2 * Iwid;
    Xhi = Ishi + 2 * Iwid;
    Ylo = 0;
    Hmax = 0;
    Nbin = (Ishi - Islo) / Iwid;
    marker = 2001;
    for (int i = 1; i <= Nbin; ++i) Ixc[i] = INT(Islo + (i - 0.5) * Iwid);
  }

  const int N = S.Ngrid;
  if (sortid_draws(S, Ipas)) {
    g_.activate(22);
    g_.clear(0);
    counter_lines(S, Ipas, lines_);
    for (const std::string& line : lines_) g_.write(22, line);

    // The erythrocytes, glucose and lactate, site by site straight into the
    // three canvases.  Every site has a pixel of its own, so the order the
    // sites are drawn in does not matter; row by row (i fastest) follows
    // the model's tables and the canvases' rows, one picture at a time
    // along a row (each loop a few instructions a site).  A site is
    // occupied when any individual lives there: its counts by type in
    // Nocu, which after every step agree with the records (a restored state
    // is checked for it).
    const float Gmean = mean_per_site(S, glucose_field(S));
    const float Lmean = mean_per_site(S, lactate_field(S));
    const double* glu = S.plane[glucose_field(S)];
    const double* lac = S.plane[lactate_field(S)];
    const int32_t* nocu = S.Nocu.data();
    const float* cpar = S.Cpar.data();
    int32_t* ivis = Ivis.data();
    Window* w7 = g_.window(7);
    Window* w51 = g_.window(51);
    Window* w52 = g_.window(52);
    Window* w8 = g_.window(8);
    // The colours of this drawing by what decides them: a site's
    // occupancy by its mask of types present (bit t for a count of type t
    // from 1 up, t = 0..4, and bit 5 when any type is there), and the heat
    // maps by their index 0..kHeatWhite.
    uint32_t occupancy_rgb[64] = {};
    uint32_t glucose_rgb[kHeatWhite + 1] = {}, lactate_rgb[kHeatWhite + 1] = {};
    if (w7) {
      for (unsigned m = 0; m < 64; ++m) {
        const int32_t o[6] = {static_cast<int32_t>(m & 1),        static_cast<int32_t>((m >> 1) & 1),
                              static_cast<int32_t>((m >> 2) & 1), static_cast<int32_t>((m >> 3) & 1),
                              static_cast<int32_t>((m >> 4) & 1), 0};
        occupancy_rgb[m] = w7->canvas.palette(occupancy_colour(o, (m >> 5) != 0));
      }
    }
    for (int k = 0; k <= kHeatWhite; ++k) {
      if (w51) glucose_rgb[k] = w51->canvas.palette(k);
      if (w52) lactate_rgb[k] = w52->canvas.palette(k);
    }
    const uint32_t rgb8[2] = {w8 ? w8->canvas.palette(0) : 0u, w8 ? w8->canvas.palette(8) : 0u};
    // A row's pixels, or null where a canvas does not hold the whole row
    // (each pixel is then clipped on its own).
    auto span = [&](Window* w, int y) { return w ? w->canvas.row_span(Xoff + 1, y, N) : nullptr; };
    auto put = [&](Window* w, int y, int i, uint32_t rgb) { w->canvas.set_pixel(i + 1 + Xoff, y, rgb); };
    // Two threads take the rows a few at a time, each as soon as it is
    // ready; each site's pixels and its entry of Ivis belong to one row, so
    // the pictures do not depend on which thread drew what.
    int changed[2] = {0, 0};
    // The rows' bodies as the model's passes take theirs.
    const Lanes lanes = lanes_of(row_path(*S.workers));
    const OccupancyRgb occupancy(occupancy_rgb);
    const HeatRgb glucose_heat(glucose_rgb), lactate_heat(lactate_rgb);
    std::atomic<int32_t> next_row{0};
    row_workers(S).split(2, [&](int part, int32_t, int32_t) {
      int count = 0;
      for (int32_t b; (b = next_row.fetch_add(kRowsTaken, std::memory_order_relaxed)) < N;)
        for (int j = b + 1, e = std::min(N, b + kRowsTaken); j <= e; ++j) {
          const int y = j + Yoff;
          const size_t s0 = static_cast<size_t>(S.site(1, j));
          uint32_t* r7 = span(w7, y);
          uint32_t* r51 = span(w51, y);
          uint32_t* r52 = span(w52, y);
          if (r7)
            occupancy_row(nocu + s0 * 6, N, occupancy, r7, lanes);
          else if (w7)
            for (int i = 0; i < N; ++i) put(w7, y, i, occupancy_rgb[occupancy_mask(nocu + (s0 + i) * 6)]);
          if (r51)
            glucose_row(Gmean, glu + s0, N, glucose_heat, r51, lanes);
          else if (w51)
            for (int i = 0; i < N; ++i) put(w51, y, i, glucose_rgb[glucose_colour(Gmean, glu[s0 + i])]);
          if (r52)
            lactate_row(Lmean, lac + s0, N, lactate_heat, r52, lanes);
          else if (w52)
            for (int i = 0; i < N; ++i) put(w52, y, i, lactate_rgb[lactate_colour(Lmean, lac[s0 + i])]);
          // Free parasites: only the sites whose state changed are drawn.
          // In a row where no site is drawn, none changes unless its Cpar
          // is above 0 somewhere.
          const float* c = cpar + s0;
          int32_t* v = ivis + s0;
          int32_t& drawn = drawn_in_row_[static_cast<size_t>(j - 1)];
          if (drawn == 0 && !any_positive(c, N, lanes)) continue;
          parasite_changes(c, v, N, lanes, [&](int i) {
            const bool shown = c[i] > 0;
            if (shown ? v[i] == 0 : c[i] <= 0 && v[i] >= 1) {
              v[i] = shown ? 1 : 0;
              drawn += shown ? 1 : -1;
              ++count;
              if (w8) w8->canvas.set_pixel(i + 1 + Xoff, y, rgb8[shown]);
            }
          });
        }
      changed[part] = count;
    });
    g_.activate(7);
    g_.activate(51);
    g_.activate(52);
    g_.activate(8);
    const int np = changed[0] + changed[1];
    parasite_pixels_ = np;
  }

  // One point per curve on every call.
  g_.activate(9);
  g_.set_color_index(12);
  g_.set_pixel_w(Ipas, S.Npt / 10);  // NOLINT(bugprone-integer-division): the curve is the whole tenths of Npt
  g_.set_color_index(14);
  g_.set_pixel_w(Ipas, S.Ninft);
  g_.set_color_index(8);
  g_.set_pixel_w(Ipas, S.Nfreep);

  histogram(S);
  last_step_ = Ipas;
}

void Pictures::histogram(const State& S) {
  float T = 0.0f;
  g_.activate(55);
  for (int i = 1; i <= Nbin; ++i) {
    float h = 0.0f;
    for (int s = (i - 1) * Iwid + 1; s <= i * Iwid && s <= S.Nstage_top; ++s)
      h = static_cast<float>(h + static_cast<double>(S.Nstage[s]));
    Hist[i] = h;
    T = static_cast<float>(T + static_cast<double>(h));
  }
  // With no individual in the binned stages there is nothing to scale:
  // the chart is cleared and no bar drawn.
  if (T > 0.0f) {
    for (int i = 1; i <= Nbin; ++i) {
      Hist[i] = Hist[i] / T;
      if (Hist[i] > Hmax) Hmax = Hist[i];
    }
  }
  Hmax = static_cast<float>(Hmax + 0.0001);
  g_.clear(0);
  g_.set_window(true, Xhi, Hmax, Xlo, Ylo);
  if (T > 0.0f) {
    const double half = Iwid / 2;  // NOLINT(bugprone-integer-division): Iwid (14) is even
    for (int i = 1; i <= Nbin; ++i) g_.rectangle_w(kFilled, Ixc[i] + half, Hist[i], Ixc[i] - half, 0.0);
  }
}

template <class Ar, class Self>
void Pictures::fields(Ar& ar, Self& p) {
  uint32_t magic = kMagic, version = kVersion;
  ar.value(magic, "the magic number");
  ar.check(magic == kMagic, "not a saved display state");
  ar.value(version, "the version");
  if constexpr (Ar::kLoading)
    if (version != kVersion) ar.fail("display state version " + std::to_string(version) + " is not known");
  ar.value(p.ngrid_, "the lattice side");
  if constexpr (Ar::kLoading)
    if (p.ngrid_ < 0 || p.ngrid_ > kMaxGrid) ar.fail("lattice side " + std::to_string(p.ngrid_) + " is out of range");
  ar.value(p.last_step_, "the step");
  ar.value(p.Marg, "the lattice geometry");
  ar.value(p.Xoff, "the lattice geometry");
  ar.value(p.Yoff, "the lattice geometry");
  ar.check(p.Marg == lattice_margin(p.ngrid_) && p.Xoff == p.Marg / 2 && p.Yoff == p.Marg / 2,
           "the lattice geometry does not match the lattice side");
  ar.vec(p.Ivis, static_cast<size_t>(p.ngrid_) * static_cast<size_t>(p.ngrid_), "Ivis");
  ar.value(p.marker, "the histogram");
  ar.value(p.Islo, "the histogram");
  ar.value(p.Ishi, "the histogram");
  ar.value(p.Iwid, "the histogram");
  ar.value(p.Nbin, "the histogram");
  ar.check(p.Nbin >= 0 && p.Nbin <= 1000 && p.Iwid >= 0 &&
               (p.Nbin == 0 || (static_cast<int64_t>(p.Nbin) * p.Iwid <= kBaseStage && p.Islo >= 0)),
           "the histogram's bins are out of range");
  ar.value(p.Ixc, "the histogram");
  ar.value(p.Xlo, "the histogram");
  ar.value(p.Xhi, "the histogram");
  ar.value(p.Ylo, "the histogram");
  ar.value(p.Hmax, "the histogram");
  ar.value(p.Hist, "the histogram");
  Graphics::fields(ar, p.g_);
}

void Pictures::save(BinWriter& out) const { fields(out, *this); }

void Pictures::load(BinReader& in) {
  Pictures p(helper_from_);
  fields(in, p);
  p.drawn_in_row_.assign(static_cast<size_t>(p.ngrid_), 0);
  for (size_t s = 0; s < p.Ivis.size(); ++s) p.drawn_in_row_[s / static_cast<size_t>(p.ngrid_)] += p.Ivis[s] != 0;
  p.g_.prepare_lines(22);
  for (std::string& line : p.lines_) line.reserve(64);
  p.helper_ = std::move(helper_);
  *this = std::move(p);
}

}  // namespace plasmosim::display
