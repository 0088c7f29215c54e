// Movies of a run: the whole frame, or one lattice window, every N steps,
// encoded in the process with FFmpeg's libraries (libavcodec, libavformat,
// libswscale) on a thread of its own (io/background_writer.h).
//
// The type follows the file's extension: .mp4 (H.264), .webm (VP9) or .gif.
// H.264 and VP9 store 4:2:0 colour, so a picture of odd width or height
// gets one more column or row of the background colour.  A GIF holds 256
// colours a frame: pictures of at most 256 colours are stored exactly;
// others keep their 256 most frequent colours and take the nearest of those
// for the rest.
//
// The movie is written as FILE.part and renamed to FILE when the recording
// ends; a FILE that exists is not overwritten.  A movie of part of a run
// only (a run ended early by --stop-after or a signal, or a resumed run,
// whose movie begins at its checkpoint's step) is not given the name FILE
// but a name that says so and which steps it covers:
// run.mp4 -> run.partial-steps-0-500.mp4 (partial_path).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/background_writer.h"
#include "pictures/graphics.h"
#include "pictures/pictures.h"
#include "sim/sim.h"

namespace plasmosim::display {

enum class MovieFormat { Mp4, Webm, Gif };

// The format of FILE by its extension; InputError for any other.
MovieFormat movie_format(const std::string& path);

// "frame" (0) or the channel of a lattice window: 7, 8, 51, 52; InputError
// for anything else.
int movie_window(const std::string& text);

struct MovieOptions {
  std::string path;
  int every = 1;   // a frame every N steps (the steps that are multiples of N)
  int window = 0;  // 0: the whole frame; else the channel
  int fps = 10;
};

// The picture a movie records, as it is drawn now: the frame composed of
// the windows, or one window.  Sets `w` and `h`.
// `fw` x `fh` is the frame's size.
std::vector<uint32_t> movie_picture(const std::vector<WindowImage>& windows, int fw, int fh, int window, int& w,
                                    int& h);

class MovieWriter : public Observer {
 public:
  // Checks the options (InputError: extension, window, every, fps; a FILE
  // that exists) and opens FILE.part (OutputError when it cannot).
  MovieWriter(const Pictures& pictures, MovieOptions o);
  ~MovieWriter() override;
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  static std::string part_path(const std::string& path) { return path + ".part"; }
  // The name of the movie of steps `from` to `to` of the run only: FILE
  // with ".partial-steps-FROM-TO" before its extension.
  static std::string partial_path(const std::string& path, int32_t from, int32_t to);

  void on_setup(const State& S) override;
  void on_step(const State& S, int32_t step) override;
  // Finishes the movie: as FILE when it covers the whole run (started at
  // step 0, not interrupted), else under partial_path.
  void on_end(const State& S, const RunEnd& e) override;

  // Hands the pictures as they are now to the encoder (a frame); OutputError
  // when the encoder has failed.  The model waits only when 8 frames are
  // still to be encoded.  In a copy of the run made by fork this and
  // everything below refuse (OutputError), and the copy leaves the movie to
  // the process that records it.
  void add_frame();
  // Encodes what is queued, closes the file and renames it to FILE (or to
  // `to`).
  void finish();
  void finish(const std::string& to);
  int frames() const { return frames_; }
  const std::string& path() const { return o_.path; }
  // Where the finished movie is: FILE, a partial name, or "" (none yet, or
  // no frame recorded).
  const std::string& written() const { return written_; }

 private:
  struct Encoder;
  struct Shot {
    std::vector<WindowImage> windows;
    int fw = 0, fh = 0;
  };
  void encode(const Shot& shot);

  const Pictures& pictures_;
  MovieOptions o_;
  MovieFormat format_;
  std::unique_ptr<Encoder> enc_;
  int frames_ = 0;
  bool finished_ = false;
  int32_t first_step_ = 0;  // the step the run stood at when set up (a resumed run's checkpoint step)
  std::string written_;

  // The shots handed to the encoder, used in turn, each taken again once
  // the job that encoded it (shot_job_) has run; then the thread.
  std::vector<Shot> shots_;
  std::vector<uint64_t> shot_job_;
  size_t next_shot_ = 0;
  BackgroundWriter bg_;
};

}  // namespace plasmosim::display
