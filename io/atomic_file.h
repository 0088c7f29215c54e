// Files that are either complete or absent: written under a temporary name
// in the same folder, put on the disk (fsync) and renamed over the old one,
// the folder then put on the disk too, so a reader (or a run resumed after
// a crash) never sees half a file.  Every output that is written whole goes
// through here: the files the program writes itself (checkpoints,
// manifests, a sweep's CSVs, summary, statistics and records, PNG pictures,
// parameter files, sweep scripts) with write_file_atomic, and the files a
// library writes (the NetCDF file, the movie) with move_file_into_place.
//
// The temporaries are named after the file they become:
//   FILE.part               the file of a run under way, written by the one
//                           process that makes it; a resumed run reads it
//                           (the NetCDF file, the movie, a sweep's run CSV)
//   FILE.part-HOST-PID-N    a writer's own temporary (HOST this machine's
//                           name with '.' and '/' as '-', PID its process,
//                           N a hexadecimal number of its own), which only
//                           ever becomes FILE; removed by
//                           remove_stale_temporaries once PID has ended
// The Python package (plasmosim._files) names its temporaries the same way.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace plasmosim {

// This process's name for its temporaries, HOST-PID-N, new at every call.
std::string writer_tag();

// A temporary of this process for `path`: path + ".part-" + writer_tag().
std::string temporary_path(const std::string& path);

// A file written under a temporary_path beside its place and renamed over
// it only by commit(); removed when abandoned (destroyed uncommitted).
// OutputError naming the file on any failure.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();
  void write(const char* p, size_t n);
  void write(const std::string& s) { write(s.data(), s.size()); }
  // `durable`: the data and the rename are also flushed to the disk (fsync
  // of the file and of its folder) before returning.
  void commit(bool durable = true);

 private:
  [[noreturn]] void fail(const std::string& what);
  std::string path_, tmp_;
  int fd_ = -1;
  bool done_ = false;
};

// Writes `data` to `path` atomically (an AtomicFile).  On failure the old
// file is left as it was and the temporary one removed.
void write_file_atomic(const std::string& path, const std::string& data, bool durable = true);

// The same for a file made in pieces: `fill` writes them to the AtomicFile;
// whatever it throws leaves the old file as it was and removes the
// temporary one.
void write_file_atomic(const std::string& path, const std::function<void(AtomicFile&)>& fill, bool durable = true);

// Puts a complete file `from` (written by other means: by a library, or a
// CSV that grew row by row) in place as `to`: fsync, rename, fsync of the
// folder.  OutputError naming `to` on failure; `from` is then left alone.
void move_file_into_place(const std::string& from, const std::string& to);

// The writers' own temporaries (FILE.part-HOST-PID-N) that writers on this
// machine left behind when they were killed: those of `path`, or of every
// file in the folder `dir`, whose process is gone are removed (a running
// writer's, this process's and another machine's stay; FILE.part, which a
// resumed run reads, always stays).  Returns how many were removed; a
// folder that cannot be read removes none.
int remove_stale_temporaries(const std::string& path);
int remove_stale_temporaries_in(const std::string& dir);

}  // namespace plasmosim
