/*
 * Builds the picture, frame, movie and NetCDF outputs on request and lends them to a Session as
 * raw observer pointers. The one Media object keeps ownership, so it must outlive any list that
 * holds those pointers. Until an output is opened its accessor returns null, which tells a caller
 * that it does not exist.
 */
#include "run/media.h"

#include "io/netcdf.h"
#include "params/memory.h"
#include "pictures/frames.h"
#include "pictures/movie.h"
#include "pictures/pictures.h"

namespace plasmosim {

namespace {

class Media : public MediaOutputs {
 public:
  std::vector<Observer*> open_pictures(const ParamSet& ps, const SessionOptions& opt) override {
    // The pictures' windows grow with the lattice: they must fit beside the
    // tables (and the copies the frames and the movie keep).
    const int copies = opt.picture_copies + (opt.frames.empty() ? 0 : 1) + (opt.movie.path.empty() ? 0 : 1);
    // With picture_copies 1 and both frames and a movie, copies is 3; the check comes before
    // anything is allocated.
    check_memory(ps, memory_available(), display::pictures_bytes(ps.p.Ngrid, copies));
    pictures_ = std::make_unique<display::Pictures>();
    std::vector<Observer*> list{pictures_.get()};
    if (!opt.frames.empty()) {
      frames_ = std::make_unique<display::FrameWriter>(*pictures_, opt.frames, opt.frames_every);
      list.push_back(frames_.get());
    }
    if (!opt.movie.path.empty()) {
      movie_ = std::make_unique<display::MovieWriter>(*pictures_, opt.movie);
      list.push_back(movie_.get());
    }
    return list;
  }

  Observer* open_netcdf(NetcdfRun r) override {
    netcdf_ = std::make_unique<NetcdfWriter>(std::move(r));
    return netcdf_.get();
  }
  void release_netcdf() override { netcdf_.reset(); }

  display::Pictures* pictures() override { return pictures_.get(); }
  display::MovieWriter* movie() override { return movie_.get(); }
  NetcdfWriter* netcdf() override { return netcdf_.get(); }

  std::vector<CheckpointSection> sections() override {
    std::vector<CheckpointSection> v;
    // The functions hold a bare pointer, so the sections must not be used after this object is
    // gone.
    if (pictures_)
      v.push_back({"pictures", [p = pictures_.get()](BinWriter& o) { p->save(o); },
                   [p = pictures_.get()](BinReader& i) { p->load(i); }});
    return v;
  }

 private:
  // Declared first and so destroyed last: the frame and movie writers are built on a reference to
  // it.
  std::unique_ptr<display::Pictures> pictures_;
  std::unique_ptr<display::FrameWriter> frames_;
  std::unique_ptr<display::MovieWriter> movie_;
  std::unique_ptr<NetcdfWriter> netcdf_;
};

}  // namespace

std::unique_ptr<MediaOutputs> media_outputs() { return std::make_unique<Media>(); }

}  // namespace plasmosim
