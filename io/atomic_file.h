// Files that are either complete or absent: written under a temporary name
// in the same folder and renamed over the old one, so a reader (or a run
// resumed after a crash) never sees half a file.  Every output that is
// written whole (checkpoints, manifests, a sweep's CSVs and summary, PNG
// pictures, parameter files) goes through here.
#pragma once
#include <cstddef>
#include <string>

namespace plasmosim {

// A file written under a temporary name beside its place and renamed over
// it only by commit(); removed when abandoned (destroyed uncommitted).
// OutputError naming the file on any failure.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();
  void write(const char* p, size_t n);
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

// Puts a complete file `from` (written by other means, e.g. a CSV that grew
// row by row) in place as `to`: fsync, rename, fsync of the folder.
// OutputError naming `to` on failure.
void move_file_into_place(const std::string& from, const std::string& to);

// The temporaries of the atomic writes (FILE.tmp<pid>.<host>) that writers
// on this machine left behind when they were killed: those of `path`, or of
// every file in the folder `dir`, whose process is gone are removed (a
// running writer's, this process's and another machine's stay).  Returns
// how many were removed; a folder that cannot be read removes none.
int remove_stale_temporaries(const std::string& path);
int remove_stale_temporaries_in(const std::string& dir);

}  // namespace plasmosim
