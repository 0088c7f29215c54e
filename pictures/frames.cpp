/*
 * Saves the windows and the composed frame as PNG files while a run goes on. on_step() picks the
 * steps by the period, on_end() adds the last one if it is still missing, and both go through
 * write(), which records the step in `written_`.
 */
#include "pictures/frames.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "model/errors.h"
#include "pictures/png.h"

namespace plasmosim::display {

std::string frame_file(const std::string& dir, int32_t step, int channel) {
  char name[64];
  if (channel == 0)
    std::snprintf(name, sizeof name, "step%06d-frame.png", static_cast<int>(step));
  else
    std::snprintf(name, sizeof name, "step%06d-w%02d.png", static_cast<int>(step), channel);
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

FrameWriter::FrameWriter(const Pictures& pictures, std::string dir, int every)
    : pictures_(pictures), dir_(std::move(dir)), every_(every) {
  namespace fs = std::filesystem;
  if (every_ < 0) throw InputError("--every " + std::to_string(every_) + ": the period must be 0 or more");
  if (dir_.empty()) throw InputError("--frames: the directory name is empty");
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // The result is judged by what is there now, since a directory that already existed is fine too.
  if (!fs::is_directory(dir_))
    throw OutputError(dir_ + ": cannot create the directory for the pictures" +
                      (ec ? ": " + ec.message() : std::string(": a file of that name is in the way")));
}

void FrameWriter::write(int32_t step) {
  // One snapshot serves both the window files and the frame, so they show the same state.
  const std::vector<WindowImage> wins = pictures_.graphics().snapshot();
  for (const WindowImage& w : wins) write_png(frame_file(dir_, step, w.channel), w.width, w.height, w.pixels);
  const Graphics& g = pictures_.graphics();
  const int fw = g.frame_width() > 0 ? g.frame_width() : kFrameWidth;
  const int fh = g.frame_height() > 0 ? g.frame_height() : kFrameHeight;
  write_png(frame_file(dir_, step, 0), fw, fh, compose_frame(wins, fw, fh));
  written_ = step;
}

void FrameWriter::on_step(const State&, int32_t step) {
  // The first test also keeps a period of 0 away from the modulo.
  if (every_ >= 1 && step % every_ == 0) write(step);
}

void FrameWriter::on_end(const State&, const RunEnd&) {
  if (!pictures_.ready()) return;
  const int32_t last = pictures_.last_step();
  // With a period of 10 and a run ending at step 25, this writes 25; ending at 20, nothing is
  // written twice.
  if (written_ != last) write(last);
}

}  // namespace plasmosim::display
