// Movies decoded with FFmpeg's libraries: the frame count and size, and the
// first frame against the PNG picture of its step (within the codec's loss;
// a GIF of at most 256 colours exactly).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "model/errors.h"
#include "pictures/frames.h"
#include "pictures/movie.h"
#include "pictures/png.h"
#include "scenario/scenario.h"
#include "tests/util.h"

using namespace plasmosim;
using namespace plasmosim::display;
using testutil::binary;
using testutil::example;
using testutil::run_cmd;

namespace {

namespace fs = std::filesystem;

// The directory is made on the first call and shared by the tests in this process, so two tests
// using the same name would meet each other's file. The name is appended to the path as it is,
// with no separator added here.
std::string tmp(const std::string& name) {
  static const testutil::PrivateDir dir("plasmosim_movie_");
  return dir.path + name;
}

// Stays at its defaults, no frames and an empty picture, when the file cannot be opened.
struct Decoded {
  int frames = 0, width = 0, height = 0;
  std::string codec;
  std::vector<uint32_t> first;  // 0x00BBGGRR
};

// Every frame of the best video stream is counted, but only the first is converted and kept. A
// file that cannot be opened gives the default result, so the caller's checks on codec, count and
// size fail instead.
Decoded decode(const std::string& path) {
  Decoded d;
  // Must start as null: avformat_open_input then allocates the context itself.
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return d;
  avformat_find_stream_info(fc, nullptr);
  const int si = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(fc->streams[si]->codecpar->codec_id);
  AVCodecContext* cc = avcodec_alloc_context3(codec);
  // Besides the size, this hands over the codec's extra data, where an MP4 file keeps the H.264
  // parameter sets, so it has to come before the decoder is opened.
  avcodec_parameters_to_context(cc, fc->streams[si]->codecpar);
  avcodec_open2(cc, codec, nullptr);
  d.codec = codec->name;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  // One packet may yield no frame or several, so this reads until the decoder wants more input or
  // is at its end. It runs after each packet and once more after the flush.
  auto take = [&]() {
    while (avcodec_receive_frame(cc, fr) == 0) {
      if (d.frames++ == 0) {
        d.width = fr->width;
        d.height = fr->height;
        d.first.assign(static_cast<size_t>(fr->width) * fr->height, 0);
        // Source and target sizes are equal, so only the pixel format changes. RGB0 puts the bytes
        // R, G, B, 0 in memory, which a little-endian machine reads as 0x00BBGGRR.
        SwsContext* sws = sws_getContext(fr->width, fr->height, static_cast<AVPixelFormat>(fr->format), fr->width,
                                         fr->height, AV_PIX_FMT_RGB0, SWS_POINT, nullptr, nullptr, nullptr);
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(d.first.data())};
        // Rows are packed without padding, which is what lets pixel x,y be found at y * width + x.
        const int stride[1] = {fr->width * 4};
        sws_scale(sws, fr->data, fr->linesize, 0, fr->height, dst, stride);
        sws_freeContext(sws);
      }
    }
  };
  while (av_read_frame(fc, pkt) >= 0) {
    if (pkt->stream_index == si) {
      avcodec_send_packet(cc, pkt);
      take();
    }
    // Packets of other streams hold a reference too, so this stands outside the test on the
    // stream.
    av_packet_unref(pkt);
  }
  // A null packet starts draining: frames the decoder held back for reordering come out now.
  // Without it the count could fall short.
  avcodec_send_packet(cc, nullptr);
  take();
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&cc);
  avformat_close_input(&fc);
  return d;
}

// Mean absolute difference per colour channel over the picture's area.
double mean_difference(const Decoded& d, const std::vector<uint32_t>& want, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each picture is indexed by its own width. With a movie 162 wide and a PNG 161 wide, pixel
      // 0,1 is element 162 of one and 161 of the other. The area w x h must lie within the
      // movie's; the padding column and row are not compared.
      const uint32_t a = d.first[static_cast<size_t>(y) * d.width + x] & 0xFFFFFFu;
      const uint32_t b = want[static_cast<size_t>(y) * w + x] & 0xFFFFFFu;
      for (int sh = 0; sh < 24; sh += 8)
        sum += std::abs(static_cast<int>((a >> sh) & 0xFF) - static_cast<int>((b >> sh) & 0xFF));
    }
  // Three channels a pixel: if each channel is off by 4, the result is 4.0.
  return sum / (3.0 * w * h);
}

}  // namespace

TEST(Movie, DecodesWithItsFramesSizeAndFirstPicture) {
  struct Case {
    std::string file, window;
    int channel;
    const char* codec;
    int width, height;  // as encoded
    double loss;        // largest mean difference per channel
  };
  // 30 steps, a frame every 4: steps 4, 8, ..., 28.  Window 7 of the small
  // culture is 161 x 161 pixels (162 x 162 in 4:2:0 colour).
  const Case cases[] = {
      {"frame.mp4", "frame", 0, "h264", 770, 570, 4.0},
      {"w51.webm", "51", 51, "vp9", 162, 162, 4.0},
      {"w7.gif", "7", 7, "gif", 161, 161, 0.0},
      {"frame.gif", "frame", 0, "gif", 770, 570, 1.0},
  };
  // One run writes the PNG pictures for all the cases; each movie then comes from a run of its own
  // with the same parameters.
  const std::string frames = tmp("frames");
  const auto r =
      run_cmd(binary() + " --headless --quiet --set Npas=30 --frames " + frames + " --every 4 " + example("small.par"));
  ASSERT_EQ(r.status, 0) << r.out;
  for (const Case& c : cases) {
    const std::string movie = tmp(c.file);
    const auto m = run_cmd(binary() + " --headless --quiet --set Npas=30 --movie " + movie +
                           " --movie-every 4 --fps 5" + " --movie-window " + c.window + " " + example("small.par"));
    ASSERT_EQ(m.status, 0) << c.file << "\n" << m.out;
    EXPECT_FALSE(fs::exists(MovieWriter::part_path(movie)));
    const Decoded d = decode(movie);
    EXPECT_EQ(d.codec, c.codec) << c.file;
    // 30 / 4 leaves 7 whole intervals, the last ending at step 28.
    EXPECT_EQ(d.frames, 7) << c.file;
    EXPECT_EQ(d.width, c.width) << c.file;
    EXPECT_EQ(d.height, c.height) << c.file;
    int w = 0, h = 0;
    std::vector<uint32_t> png;
    ASSERT_TRUE(read_png(frame_file(frames, 4, c.channel), w, h, png)) << c.file;
    // Stops here on an empty picture, since the comparison below indexes into it.
    ASSERT_FALSE(d.first.empty());
    EXPECT_LE(mean_difference(d, png, w, h), c.loss) << c.file;
    // The mean is already 0 when this holds for w7.gif; the loop adds which pixel differs first.
    if (c.loss == 0.0) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(d.first[static_cast<size_t>(y) * d.width + x] & 0xFFFFFFu,
                    png[static_cast<size_t>(y) * w + x] & 0xFFFFFFu)
              << c.file << " pixel " << x << "," << y;
    }
  }
}

TEST(Movie, RefusalsBeforeTheRunAndOutputFaults) {
  const std::string par = " " + example("small.par");
  struct Case {
    std::string args, message;
    int status;
  };
  const std::string there = tmp("there.mp4");
  // Leaves an empty file behind, for the case that names an existing movie.
  std::fclose(std::fopen(there.c_str(), "w"));
  const Case cases[] = {
      {"--movie " + tmp("m.avi"), "unknown movie type \".avi\"", 2},
      {"--movie " + tmp("m.mp4") + " --movie-window 9", "--movie-window 9: no such window", 2},
      {"--movie-every 3", "need --movie FILE", 2},
      {"--movie " + there, there + ": the file exists", 2},
      {"--movie " + tmp("no/folder/m.mp4"), tmp("no/folder/m.mp4.part") + ": cannot create the movie file", 3},
  };
  // Status 2 goes with a refused command line, 3 with an output file that cannot be created.
  for (const Case& c : cases) {
    const auto r = run_cmd(binary() + " --headless --quiet --set Npas=3 " + c.args + par);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  // The same rules called directly: the extension is matched whatever its case, and "frame" stands
  // for window 0.
  EXPECT_THROW(movie_format("x.mkv"), InputError);
  EXPECT_EQ(movie_format("x.GIF"), MovieFormat::Gif);
  EXPECT_EQ(movie_window("frame"), 0);
  EXPECT_EQ(movie_window("52"), 52);
  EXPECT_THROW(movie_window("55"), InputError);
}

// A movie of part of a run only is never given the run's name: a run cut
// short by --stop-after, and the run resumed from its checkpoint, each leave
// a movie named for the steps it covers; together they hold the frames of
// the uninterrupted run's movie, which alone is named FILE.
TEST(Movie, PartOfARunIsNamedForItsStepsAndNeverAsTheWholeMovie) {
  const std::string par = " " + example("small.par");
  const std::string opts = " --headless --set Npas=24 --movie-every 2 --movie-window 7 --movie ";
  const std::string whole = tmp("whole.gif"), cut = tmp("cut.gif"), ck = tmp("cut.ck");
  ASSERT_EQ(run_cmd(binary() + " --quiet" + opts + whole + par).status, 0);
  const int frames = decode(whole).frames;
  ASSERT_GT(frames, 8);

  // Neither this run nor the resumed one is given --quiet, as their messages are searched below.
  const auto first =
      run_cmd(binary() + opts + cut + " --checkpoint " + ck + " --checkpoint-every 10 --stop-after 10" + par);
  ASSERT_EQ(first.status, 0) << first.out;
  const auto second = run_cmd(binary() + opts + cut + " --resume " + ck + par);
  ASSERT_EQ(second.status, 0) << second.out;

  const std::string head = tmp("cut.partial-steps-0-10.gif"), tail = tmp("cut.partial-steps-10-24.gif");
  EXPECT_EQ(MovieWriter::partial_path(cut, 0, 10), head);
  EXPECT_NE(first.out.find("the movie covers part of the run only: written as " + head), std::string::npos)
      << first.out;
  EXPECT_NE(second.out.find("written as " + tail), std::string::npos) << second.out;
  EXPECT_FALSE(fs::exists(cut)) << "a partial movie looks finished";
  EXPECT_FALSE(fs::exists(cut + ".part"));
  // Equal sums mean that no frame is lost or doubled where the runs meet at step 10.
  EXPECT_EQ(decode(head).frames + decode(tail).frames, frames);
  EXPECT_LT(decode(tail).frames, frames);
}

// A copy of the run made by fork (Python's multiprocessing, say) refuses to
// record, and destroying it neither waits for the parent's encoding thread
// nor writes what its encoder holds into the parent's movie: the run's movie
// is, byte for byte, the one recorded beside it by a writer never copied.
TEST(Movie, AForkedCopyRefusesAndLeavesTheMovieToTheRun) {
  const std::string copied = tmp("copied.gif"), alone = tmp("alone.gif");
  struct Fan : Observer {
    Pictures pictures;
    std::unique_ptr<MovieWriter> copied, alone;
    int copy_status = -1;
    void on_setup(const State& S) override { pictures.on_setup(S); }
    void on_step(const State& S, int32_t step) override {
      pictures.on_step(S, step);
      copied->on_step(S, step);
      alone->on_step(S, step);
      if (step == 3) copy_status = in_a_copy(S);
    }
    void on_end(const State& S, const RunEnd& e) override {
      copied->on_end(S, e);
      alone->on_end(S, e);
    }
    // 0 when the copy refused to record and to finish, and was destroyed.
    int in_a_copy(const State& S) {
      const std::string refusal = copied->path() + ": the file is written by the process that started the run (" +
                                  std::to_string(getpid()) + "); a copy of the run made by fork cannot write to it";
      const pid_t pid = fork();
      if (pid != 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
      }
      alarm(10);  // a copy that waits for ever ends by SIGALRM (100 + 14)
      int status = 0;
      try {
        copied->on_step(S, 4);
        status = 1;
      } catch (const OutputError& e) {
        if (e.what() != refusal) status = 2;
      }
      try {
        copied->finish();
        status = 3;
      } catch (const OutputError& e) {
        if (e.what() != refusal) status = 4;
      }
      copied.reset();
      _exit(status);
    }
  } fan;
  fan.copied = std::make_unique<MovieWriter>(fan.pictures, MovieOptions{copied, 1, 7, 10});
  fan.alone = std::make_unique<MovieWriter>(fan.pictures, MovieOptions{alone, 1, 7, 10});
  auto S = scenario::state(scenario::example("small.par", {{"Npas", "8"}}), 0, &fan, 1);
  ASSERT_EQ(run(*S, &fan).kind, EndKind::Completed);
  EXPECT_EQ(fan.copy_status, 0) << "1, 3: a call did not refuse; 2, 4: another refusal; 114: the copy hung";
  ASSERT_EQ(fan.copied->written(), copied);
  EXPECT_EQ(decode(copied).frames, 8);
  EXPECT_TRUE(testutil::slurp(copied) == testutil::slurp(alone)) << "the copy wrote into the run's movie";
}
