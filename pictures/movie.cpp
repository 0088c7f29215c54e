#include "pictures/movie.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "io/atomic_file.h"
#include "model/errors.h"
#include "pictures/font.h"
#include "pictures/png.h"

namespace plasmosim::display {

namespace {

namespace fs = std::filesystem;

// Frames waiting for the encoder; the model waits only when this many are.
constexpr size_t kQueued = 8;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::string lower_extension(const std::string& path) {
  // Gives the last extension with its dot, ".gif" for "a.b.GIF", or an empty string when there is
  // none.
  std::string e = fs::path(path).extension().string();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// 256 colours for a GIF frame: every colour of the picture when they are
// at most 256, else the 256 most frequent ones; `index` gets the entry of
// each pixel (the nearest entry for a colour left out).
void palette_of(const std::vector<uint32_t>& px, uint32_t (&pal)[256], std::vector<uint8_t>& index) {
  std::unordered_map<uint32_t, uint32_t> count;
  for (uint32_t p : px) ++count[p & 0xFFFFFFu];
  std::vector<std::pair<uint32_t, uint32_t>> byfreq(count.begin(), count.end());
  // Equal counts are ordered by colour value; otherwise the palette would depend on the hash map's
  // order.
  std::sort(byfreq.begin(), byfreq.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const size_t n = std::min<size_t>(byfreq.size(), 256);
  std::unordered_map<uint32_t, uint8_t> entry;
  // Entries beyond the colours in use stay opaque black.
  for (size_t k = 0; k < 256; ++k) pal[k] = 0xFF000000u;
  for (size_t k = 0; k < n; ++k) {
    // Red and blue change places: 0x00112233 becomes 0xFF332211.
    const uint32_t c = byfreq[k].first;  // 0x00BBGGRR
    // The palette of a PAL8 frame holds 0xAARRGGBB.
    pal[k] = 0xFF000000u | ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
    entry.emplace(c, static_cast<uint8_t>(k));
  }
  // Runs only with more than 256 colours. The distance is the sum of squared channel differences,
  // and on a tie the earlier, more frequent entry wins.
  for (size_t k = n; k < byfreq.size(); ++k) {
    const uint32_t c = byfreq[k].first;
    int best = 0;
    long bestd = -1;
    for (size_t q = 0; q < n; ++q) {
      const uint32_t o = byfreq[q].first;
      long d = 0;
      for (int sh = 0; sh < 24; sh += 8) {
        const long x = static_cast<long>((c >> sh) & 0xFF) - static_cast<long>((o >> sh) & 0xFF);
        d += x * x;
      }
      if (bestd < 0 || d < bestd) bestd = d, best = static_cast<int>(q);
    }
    entry.emplace(c, static_cast<uint8_t>(best));
  }
  index.resize(px.size());
  // Both loops together gave every counted colour an entry, so this lookup always finds one.
  for (size_t k = 0; k < px.size(); ++k) index[k] = entry[px[k] & 0xFFFFFFu];
}

}  // namespace

MovieFormat movie_format(const std::string& path) {
  const std::string e = lower_extension(path);
  if (e == ".mp4") return MovieFormat::Mp4;
  if (e == ".webm") return MovieFormat::Webm;
  if (e == ".gif") return MovieFormat::Gif;
  throw InputError("--movie " + path + ": unknown movie type \"" + e + "\" (use .mp4, .webm or .gif)");
}

int movie_window(const std::string& text) {
  if (text == "frame") return 0;
  // The text must match exactly, so "07" or " 7" is refused.
  for (int c : {7, 8, 51, 52})
    if (text == std::to_string(c)) return c;
  throw InputError("--movie-window " + text + ": no such window (use 7, 8, 51, 52 or frame)");
}

std::vector<uint32_t> movie_picture(const std::vector<WindowImage>& windows, int fw, int fh, int window, int& w,
                                    int& h) {
  if (window == 0) {
    w = fw;
    h = fh;
    return compose_frame(windows, fw, fh);
  }
  for (const WindowImage& x : windows)
    if (x.channel == window) {
      w = x.width;
      h = x.height;
      return x.pixels;
    }
  // A size of 0 x 0 tells the caller that the window is not among the images.
  w = h = 0;
  return {};
}

// The FFmpeg side: container, encoder, conversion; set up at the first
// frame (its size), used only by the encoding thread.
struct MovieWriter::Encoder {
  std::string file;  // FILE.part
  MovieFormat format;
  int fps = 10;
  AVFormatContext* oc = nullptr;
  AVCodecContext* cc = nullptr;
  AVStream* st = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int w = 0, h = 0;    // the pictures' size
  int ew = 0, eh = 0;  // the encoded size
  // Counts frames in units of the encoder's time base, 1/fps second.
  int64_t pts = 0;
  // True from the written header until the trailer; close() writes nothing more to the movie
  // without it.
  bool header = false;
  std::vector<uint32_t> padded;
  std::vector<uint8_t> index;
  // The whole frame is composed into this canvas with this font, both kept
  // from one frame to the next.
  Canvas frame_canvas;
  std::unique_ptr<Font> font;

  [[noreturn]] void fail(const std::string& what, int err) const {
    throw OutputError(file + ": cannot " + what + ": " + av_text(err));
  }

  void open_file() {
    // The container is named outright because the part file's name does not have to reveal it.
    const char* name = format == MovieFormat::Mp4 ? "mp4" : format == MovieFormat::Webm ? "webm" : "gif";
    int r = avformat_alloc_output_context2(&oc, nullptr, name, file.c_str());
    if (r < 0 || !oc) fail("set up the movie", r);
    r = avio_open(&oc->pb, file.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) fail("create the movie file", r);
  }

  void start(int width, int height) {
    w = width;
    h = height;
    const bool gif = format == MovieFormat::Gif;
    // 4:2:0 video stores colour at half size both ways, so odd sizes go up by one: 769 becomes
    // 770, and 770 stays.
    ew = gif ? w : (w + 1) / 2 * 2;
    eh = gif ? h : (h + 1) / 2 * 2;
    const AVCodec* codec = nullptr;
    if (format == MovieFormat::Mp4) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (format == MovieFormat::Webm) codec = avcodec_find_encoder(AV_CODEC_ID_VP9);
    if (gif) codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
    if (!codec) throw OutputError(file + ": this FFmpeg has no encoder for the movie type");
    st = avformat_new_stream(oc, nullptr);
    cc = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    pkt = av_packet_alloc();
    if (!st || !cc || !frame || !pkt) throw OutputError(file + ": out of memory for the movie");
    cc->width = ew;
    cc->height = eh;
    cc->time_base = AVRational{1, fps};
    cc->framerate = AVRational{fps, 1};
    cc->pix_fmt = gif ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_YUV420P;
    // At most ten seconds of movie lie between key frames, which limits how far a player must go
    // back to seek.
    cc->gop_size = 10 * fps;
    // One encoding thread: the model has the other core.
    cc->thread_count = 1;
    // Some containers keep the codec's headers once at the front; the encoder must know this
    // before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (format == MovieFormat::Mp4) {
      // The fastest preset: on the large culture's whole frame it encodes
      // in about a third of veryfast's time, for a file about 1.7 times
      // larger and a picture as close to the frame.
      av_opt_set(cc->priv_data, "preset", "ultrafast", 0);
      av_opt_set(cc->priv_data, "tune", "animation", 0);
    }
    if (format == MovieFormat::Webm) {
      av_opt_set(cc->priv_data, "deadline", "realtime", 0);
      av_opt_set_int(cc->priv_data, "cpu-used", 8, 0);
      av_opt_set_int(cc->priv_data, "crf", 20, 0);
      // For VP9, a zero bit rate together with crf selects constant quality.
      cc->bit_rate = 0;
    }
    int r = avcodec_open2(cc, codec, nullptr);
    if (r < 0) fail("open the movie encoder", r);
    // Copied after opening, because the encoder fills in its header data then.
    r = avcodec_parameters_from_context(st->codecpar, cc);
    if (r < 0) fail("set up the movie", r);
    st->time_base = cc->time_base;
    st->avg_frame_rate = cc->framerate;
    // The muxer may replace the stream's time base here, which is why drain() rescales each
    // packet.
    r = avformat_write_header(oc, nullptr);
    if (r < 0) fail("write the movie", r);
    header = true;
    frame->format = cc->pix_fmt;
    frame->width = ew;
    frame->height = eh;
    r = av_frame_get_buffer(frame, 0);
    if (r < 0) fail("set up the movie", r);
    if (!gif) {
      // A pixel 0x00BBGGRR lies in little-endian memory as R, G, B, 0, which is RGB0. The sizes
      // are equal, so only the colours are converted.
      sws = sws_getContext(ew, eh, AV_PIX_FMT_RGB0, ew, eh, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
      if (!sws) throw OutputError(file + ": cannot set up the colour conversion of the movie");
    }
  }

  void drain(bool flush) {
    // A null frame tells the encoder that no more will come, so it releases the packets it still
    // holds.
    int r = avcodec_send_frame(cc, flush ? nullptr : frame);
    if (r < 0) fail("encode the movie", r);
    for (;;) {
      r = avcodec_receive_packet(cc, pkt);
      // EAGAIN means it wants another frame first, EOF that flushing is complete. One frame may
      // yield no packet or several.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) fail("encode the movie", r);
      // With 10 frames a second and a stream base of 1/1000, pts 3 becomes 300.
      av_packet_rescale_ts(pkt, cc->time_base, st->time_base);
      pkt->stream_index = st->index;
      // This call takes over the packet's data and leaves `pkt` blank, ready for the next round.
      r = av_interleaved_write_frame(oc, pkt);
      if (r < 0) fail("write the movie", r);
    }
  }

  void encode(const std::vector<uint32_t>& px, int width, int height) {
    if (!cc) start(width, height);
    // The encoder and its buffers were set up for the first picture's size and cannot follow a
    // change.
    if (width != w || height != h) throw OutputError(file + ": the pictures changed size during the recording");
    // The encoder may still refer to the previous picture's buffer; in that case the frame gets a
    // new one.
    int r = av_frame_make_writable(frame);
    if (r < 0) fail("encode the movie", r);
    if (format == MovieFormat::Gif) {
      uint32_t pal[256];
      palette_of(px, pal, index);
      // Copied row by row because linesize may be larger than the width. Plane 1 of a PAL8 frame
      // is the palette.
      for (int y = 0; y < h; ++y)
        std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], &index[static_cast<size_t>(y) * w],
                    static_cast<size_t>(w));
      std::memcpy(frame->data[1], pal, sizeof pal);
    } else {
      const uint32_t* src = px.data();
      if (ew != w || eh != h) {
        // The extra column or row takes the background colour of the
        // picture's last column or row.
        padded.assign(static_cast<size_t>(ew) * eh, 0);
        // Clamping repeats the edge: when 3 x 3 grows to 4 x 4, pixel (3, 3) takes px[2 * 3 + 2].
        for (int y = 0; y < eh; ++y)
          for (int x = 0; x < ew; ++x)
            padded[static_cast<size_t>(y) * ew + x] =
                px[static_cast<size_t>(std::min(y, h - 1)) * w + std::min(x, w - 1)];
        src = padded.data();
      }
      const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(src)};
      const int strides[1] = {ew * 4};
      sws_scale(sws, planes, strides, 0, eh, frame->data, frame->linesize);
    }
    frame->pts = pts++;
    drain(false);
  }

  void close() {
    // The held packets have to be written before the trailer, and the trailer before the file is
    // closed.
    if (cc && header) drain(true);
    if (header) {
      const int r = av_write_trailer(oc);
      // Cleared before the check, so a failed trailer is not tried a second time.
      header = false;
      if (r < 0) fail("write the movie", r);
    }
    if (oc && oc->pb) {
      avio_closep(&oc->pb);
    }
  }

  ~Encoder() {
    // Also runs after a setup that stopped half way, so each pointer may still be null. The file
    // is closed while the context that holds it exists.
    if (oc && oc->pb) avio_closep(&oc->pb);
    if (oc) avformat_free_context(oc);
    avcodec_free_context(&cc);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    sws_freeContext(sws);
  }
};

MovieWriter::MovieWriter(const Pictures& pictures, MovieOptions o)
    : pictures_(pictures),
      o_(std::move(o)),
      format_(movie_format(o_.path)),
      shots_(kQueued),
      shot_job_(kQueued, 0),
      bg_(o_.path, kQueued) {
  // The encoders' own notes stay quiet; their faults come back as errors.
  av_log_set_level(AV_LOG_ERROR);
  movie_window(o_.window == 0 ? "frame" : std::to_string(o_.window));
  if (o_.every < 1) throw InputError("--movie-every " + std::to_string(o_.every) + ": the period must be 1 or more");
  if (o_.fps < 1 || o_.fps > 1000)
    throw InputError("--fps " + std::to_string(o_.fps) + ": from 1 to 1000 frames a second");
  std::error_code ec;
  if (special_file(o_.path))
    throw InputError(o_.path +
                     ": not a regular file (a device, FIFO or socket); the movie is renamed into place when the "
                     "recording ends and never replaces one; choose a file name");
  if (fs::exists(o_.path, ec))
    throw InputError(o_.path +
                     ": the file exists (a finished movie is not overwritten); remove it or choose another name");
  enc_ = std::make_unique<Encoder>();
  enc_->file = part_path(o_.path);
  enc_->format = format_;
  enc_->fps = o_.fps;
  enc_->open_file();
}

MovieWriter::~MovieWriter() {
  if (bg_.forked_copy()) {
    // The file is the parent's: closing the copy's encoder would write what
    // it holds into it.
    (void)enc_.release();
    return;
  }
  try {
    bg_.close();  // what is queued is encoded
  } catch (const OutputError&) {
    // The run has met it already, or ends without its end.
  }
}

void MovieWriter::add_frame() {
  if (finished_ || !pictures_.ready()) return;
  const Graphics& g = pictures_.graphics();
  // The shot is taken once the job that last encoded it has run.
  const size_t at = next_shot_;
  bg_.wait(shot_job_[at]);
  Shot& shot = shots_[at];
  // A window's movie needs that window only.
  g.snapshot_into(shot.windows, o_.window);
  shot.fw = g.frame_width() > 0 ? g.frame_width() : kFrameWidth;
  shot.fh = g.frame_height() > 0 ? g.frame_height() : kFrameHeight;
  const Shot* s = &shot;
  shot_job_[at] = bg_.submit([this, s] { encode(*s); });
  next_shot_ = (at + 1) % shots_.size();
  ++frames_;
}

// On the encoding thread.
void MovieWriter::encode(const Shot& shot) {
  // The picture of the shot, without a copy: the composed frame, or the
  // window's own pixels.
  const std::vector<uint32_t>* px = nullptr;
  int w = 0, h = 0;
  if (o_.window == 0) {
    if (!enc_->font) enc_->font = std::make_unique<Font>(sans_font_path(), 13, 0);
    if (compose_frame_into(enc_->frame_canvas, *enc_->font, shot.windows, shot.fw, shot.fh)) {
      px = &enc_->frame_canvas.pixels();
      w = shot.fw;
      h = shot.fh;
    }
  } else {
    for (const WindowImage& x : shot.windows)
      if (x.channel == o_.window) {
        px = &x.pixels;
        w = x.width;
        h = x.height;
      }
  }
  if (!px || w <= 0 || h <= 0)
    throw OutputError(enc_->file + ": window " + std::to_string(o_.window) + " is not drawn");
  enc_->encode(*px, w, h);
}

void MovieWriter::on_step(const State&, int32_t step) {
  bg_.check();
  if (step % o_.every == 0) add_frame();
}

std::string MovieWriter::partial_path(const std::string& path, int32_t from, int32_t to) {
  const fs::path p(path);
  fs::path out = p;
  // "run/a.mp4" with steps 0 to 250 becomes "run/a.partial-steps-0-250.mp4", in the same
  // directory.
  out.replace_filename(p.stem().string() + ".partial-steps-" + std::to_string(from) + "-" + std::to_string(to) +
                       p.extension().string());
  return out.string();
}

// A start above 0 means the movie lacks the beginning, and on_end() then names it as partial.
void MovieWriter::on_setup(const State& S) { first_step_ = S.step; }

void MovieWriter::on_end(const State&, const RunEnd& e) {
  // The requested name is given only to a movie that starts at step 0 and was not interrupted.
  const bool whole = first_step_ == 0 && e.kind != EndKind::Interrupted;
  finish(whole ? o_.path : partial_path(o_.path, first_step_, e.step));
}

void MovieWriter::finish() { finish(o_.path); }

void MovieWriter::finish(const std::string& to) {
  if (finished_) return;
  if (bg_.forked_copy()) bg_.check();  // refuses
  finished_ = true;
  bg_.close();  // what is queued is encoded first
  enc_->close();
  if (!enc_->cc) {
    // Not one frame: no movie.
    std::remove(enc_->file.c_str());
    return;
  }
  move_file_into_place(enc_->file, to);
  written_ = to;
}

}  // namespace plasmosim::display
