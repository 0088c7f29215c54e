// The seven windows of a run: their set-up (INIGRAF) and what every step
// draws in them (the drawing side of SORTID and the stage histogram).
//
// The pictures only read the model state.  Everything they keep from one
// step to the next (the canvases, the parasite picture's memory `Ivis`, the
// histogram's `Hmax`, ...) lives here, and `save`/`load` carry it over a
// checkpoint so a resumed run draws identical pictures.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/binio.h"
#include "pictures/graphics.h"
#include "pictures/kernels.h"
#include "sim/sim.h"

namespace plasmosim::display {

// Channels of the seven windows, in the order they are opened.
constexpr int kChannels[7] = {7, 8, 9, 22, 51, 52, 55};

// Frame (main window) size in pixels.
constexpr int kFrameWidth = 770;
constexpr int kFrameHeight = 570;

// The lattice pictures' margin: 60 pixels from a side of 100 on, below it
// whatever makes the canvas 161 pixels wide.
inline int32_t lattice_margin(int32_t Ngrid) { return Ngrid >= 100 ? 60 : 161 - Ngrid; }

// The heat palette of the glucose and lactate maps (256 entries).
std::vector<uint32_t> heat_palette();

// The mean initial amount per site of field k as the caption of its map
// shows it (its integer part, right-justified in 9 positions).
std::string initial_mean_text(const State& S, int k);

// The four counter lines of window 22.
std::vector<std::string> counter_lines(const State& S, int32_t Ipas);
// The same into four strings kept by the caller (no allocation once they
// have grown to the lines' length).
void counter_lines(const State& S, int32_t Ipas, std::string (&out)[4]);

// The bytes the pictures of a lattice of side Ngrid hold at the least: the
// seven windows (four of them the lattice's size) and the parasite
// picture's memory, and `copies` copies of the windows (pictures being
// written out: one for PNG files, one or more for a movie).
uint64_t pictures_bytes(int32_t Ngrid, int copies);

// Lattices from this side up draw their pictures' rows on two threads when
// the model runs on one (a helper of the pictures' own); on smaller ones
// waking the helper costs about what it saves.
constexpr int32_t kRowHelperFrom = 300;

class Pictures : public Observer {
 public:
  // `helper_from`: the side from which the rows are shared with a helper.
  explicit Pictures(int32_t helper_from = kRowHelperFrom) : helper_from_(helper_from) {}

  // Window set-up: titles, canvases, palettes, captions, frames, legend.
  void on_setup(const State& S) override;
  // The step's pictures, after the model side of the step output.
  void on_step(const State& S, int32_t step) override;

  void INIGRAF(const State& S);
  void SORTID(const State& S, int32_t Ipas);

  const Graphics& graphics() const { return g_; }
  // Step of the last drawing: 0 after the set-up only, -1 before it.
  int32_t last_step() const { return last_step_; }
  bool ready() const { return last_step_ >= 0; }
  // Pixels the last drawing set in the parasite picture (only the sites
  // whose state changed are drawn).
  int last_parasite_pixels() const { return parasite_pixels_; }

  int32_t Marg = 0, Xoff = 0, Yoff = 0;
  // 1 where the parasite picture shows a parasite (site (i, j) at
  // (j-1)*Ngrid + i-1).
  std::vector<int32_t> Ivis;
  // Stage histogram.
  int32_t marker = 0;  // 2001 once set up
  int32_t Islo = 0, Ishi = 0, Iwid = 0, Nbin = 0;
  int32_t Ixc[1001] = {};
  double Xlo = 0, Xhi = 0, Ylo = 0;
  float Hmax = 0;
  float Hist[1001] = {};

  // The saved state (see io/binio.h).  load replaces the pictures only when
  // the whole state reads back; FormatError (an InputError) otherwise.
  void save(BinWriter& out) const;
  void load(BinReader& in);

 private:
  template <class Ar, class Self>
  static void fields(Ar& ar, Self& self);
  void histogram(const State& S);
  // The threads that draw the lattice pictures' rows: the model's, or on
  // lattices from `helper_from_` up when the model has one thread, the
  // calling thread and a helper of the pictures' own (made at the set-up).
  Workers& row_workers(const State& S);
  int32_t helper_from_;
  std::unique_ptr<Workers> helper_;
  Graphics g_;
  int32_t ngrid_ = 0;
  int32_t last_step_ = -1;
  int parasite_pixels_ = 0;
  // Each row's sites whose Ivis is not 0, counted from Ivis at the set-up
  // and at a load and kept with it: a row with none changes only where its
  // Cpar has become positive, which its Cpar alone tells.
  std::vector<int32_t> drawn_in_row_;
  // Scratch of one drawing.
  std::string lines_[4];
};

}  // namespace plasmosim::display
