// Writes the pictures of a run as PNG files, for runs without a screen.
//
// For every written step: DIR/stepNNNNNN-wCC.png for each window (CC its
// channel) and DIR/stepNNNNNN-frame.png with the seven windows in place in
// the 770 x 570 frame.  The step number has six digits (more if needed)
// so the names sort by step.
#pragma once
#include <string>

#include "pictures/pictures.h"
#include "sim/sim.h"

namespace plasmosim::display {

// The names of the files of one step.
std::string frame_file(const std::string& dir, int32_t step, int channel);  // channel 0: the frame

class FrameWriter : public Observer {
 public:
  // Creates `dir` if missing (OutputError when it cannot be created or is
  // not a directory).  every >= 1 writes each step that is a multiple of
  // it; every = 0 only the last.  The last step of the run is always
  // written.  Must come after `pictures` among the observers.
  FrameWriter(const Pictures& pictures, std::string dir, int every);

  void on_step(const State& S, int32_t step) override;
  void on_end(const State& S, const RunEnd& e) override;

  // Writes the pictures as they are now under the given step number.
  void write(int32_t step);
  int32_t last_written() const { return written_; }

 private:
  const Pictures& pictures_;
  std::string dir_;
  int every_;
  int32_t written_ = -1;
};

}  // namespace plasmosim::display
