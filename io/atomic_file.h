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
//                           N a random hexadecimal number), which only
//                           ever becomes FILE; removed by
//                           remove_stale_temporaries once PID has ended
// A temporary is created exclusively and never through a symbolic link
// (O_CREAT|O_EXCL|O_NOFOLLOW): a name somebody put there first is not
// used, another one is drawn.
//
// What is at FILE decides how it is written:
//   nothing, a regular file  a temporary renamed over it, as above
//   a symbolic link          followed: the file it names (through any
//                            chain of links) is written so, its temporary
//                            beside it; the link stays as it was
//   a device, a FIFO         written in place, never replaced (a socket,
//                            which cannot be opened, is an OutputError);
//                            and nothing is written beside it (see
//                            special_file)
// A file that can only be renamed into place (move_file_into_place) is
// refused where a device or a FIFO is.
// The Python package (plasmosim._files) writes its files the same way.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace plasmosim {

// This process's name for its temporaries, HOST-PID-N, new at every call.
std::string writer_tag();

// A temporary of this process for `path`: path + ".part-" + writer_tag().
std::string temporary_path(const std::string& path);

// The file a symbolic link `path` names, after every link in a chain (the
// last part of the path only; `path` itself when it is no link).
// OutputError naming `path` for a loop of links.
std::string link_target(const std::string& path);

// Whether `path` (after symbolic links) is a device, a FIFO or a socket: a
// file written in place, beside which nothing is to be written (no
// manifest beside a CSV file that is /dev/null).
bool special_file(const std::string& path);

// A file written under a temporary_path beside its place and renamed over
// it only by commit(); removed when abandoned (destroyed uncommitted).  A
// device or a FIFO is written in place instead; a symbolic link is
// followed (see above).
// OutputError naming the file on any failure.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path) : AtomicFile(std::move(path), temporary_path) {}
  // The same with the temporaries' names drawn by `name` (of the file they
  // become), each new try's from a new call.
  AtomicFile(std::string path, const std::function<std::string(const std::string&)>& name);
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
  std::string path_, target_, tmp_;  // tmp_ empty: written in place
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
// folder.  OutputError naming `to` on failure, and where a device, a FIFO
// or a socket is at `to` (which a rename would replace); `from` is then
// left alone.  A symbolic link at `to` is followed.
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
