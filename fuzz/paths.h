// Paths of the fuzz targets that read the same on every machine, in every
// checkout and in every process.
//
// A target's paths reach the strings it compares and the messages it
// builds, and libFuzzer takes the bytes a target compares into its
// mutations: a path holding the checkout's folder, a pid or a random name
// would make a seeded run (-seed=N) go through other inputs elsewhere.
// These paths name a folder through a descriptor kept open at a fixed
// number, /proc/self/fd/100 and up.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzfix {

// The folder `dir` as /proc/self/fd/N (N from 100 up, in the order of the calls).
inline std::string fixed_path(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const int fixed = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
  if (fixed < 0) std::abort();
  ::close(fd);
  return "/proc/self/fd/" + std::to_string(fixed);
}

// The examples of the source tree.
inline const std::string& examples_dir() {
  static const std::string p = fixed_path(std::string(PLASMOSIM_SOURCE_DIR) + "/examples");
  return p;
}

// A folder of this process alone (made by mkdtemp in memory, /dev/shm,
// where there is one: the sweep folder's files are written durably, which
// costs a disk's time), removed when the process ends normally.
inline const std::string& work_dir() {
  static const std::string p = [] {
    const std::filesystem::path in =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    static std::string real = (in / "plasmosim_fuzz_XXXXXX").string();
    if (!mkdtemp(real.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(real, ec);
    });
    return fixed_path(real);
  }();
  return p;
}

}  // namespace fuzzfix
