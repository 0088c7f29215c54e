#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "model/errors.h"

namespace plasmosim {

namespace {

constexpr const char* kTemporary = ".part-";
constexpr int kMaxLinks = 40;  // as the kernel's own limit
constexpr int kMaxTries = 100;

// This machine's name as the temporaries carry it: '.' and '/' as '-' (so
// that a temporary has no extension but its own), "host" when it has none.
std::string host_name() {
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "host";
  std::string h = host;
  for (char& c : h)
    if (c == '.' || c == '/') c = '-';
  return h;
}

// The rename itself reaches the disk with the folder that holds the file.
void sync_folder_of(const std::string& path) {
  std::string dir = ".";
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos)
    dir = slash == 0 ? "/" : path.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::string writer_tag() {
  // The number is random: a temporary's name cannot be guessed ahead, so
  // nobody can plant a file (a symbolic link to another file) under it;
  // one planted anyway makes the exclusive creation fail and the writer
  // tries another name.  Several machines may write one file of a shared
  // folder at once, and their process ids may meet.
  uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    static std::atomic<uint64_t> count{0};
    n = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (count.fetch_add(1) * 0x9e3779b97f4a7c15ULL) ^ std::random_device{}();
  }
  n |= uint64_t{1} << 63;  // always 16 digits
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%llx", static_cast<unsigned long long>(n));
  return host_name() + "-" + std::to_string(::getpid()) + "-" + stamp;
}

std::string temporary_path(const std::string& path) { return path + kTemporary + writer_tag(); }

std::string link_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat sb {};
    if (::lstat(p.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return p;
    if (hops == kMaxLinks) throw OutputError(path + ": cannot write: too many levels of symbolic links");
    std::string to(static_cast<size_t>(sb.st_size > 0 ? sb.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n < 0) throw OutputError(path + ": cannot write: " + p + ": " + std::strerror(errno));
    if (static_cast<size_t>(n) >= to.size()) continue;  // grew meanwhile: read it again
    to.resize(static_cast<size_t>(n));
    if (to.empty()) throw OutputError(path + ": cannot write: " + p + " is an empty symbolic link");
    if (to[0] != '/')
      if (const size_t slash = p.find_last_of('/'); slash != std::string::npos) to = p.substr(0, slash + 1) + to;
    p = std::move(to);
  }
}

bool special_file(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode);
}

AtomicFile::AtomicFile(std::string path, const std::function<std::string(const std::string&)>& name)
    : path_(std::move(path)), target_(link_target(path_)) {
  struct stat sb {};
  if (::lstat(target_.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
    // A device or a FIFO is written as it is, never replaced (a socket
    // cannot be opened).  Opened without following a link put there since.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      const std::string why = errno == ENXIO ? "a socket (not a file)" : std::strerror(errno);
      throw OutputError(path_ + ": cannot write: " + why);
    }
    if (::fstat(fd_, &sb) == 0 && !S_ISREG(sb.st_mode)) return;
    ::close(fd_);  // a file again meanwhile: written whole as any file
    fd_ = -1;
  }
  for (int tries = 0; fd_ < 0; ++tries) {
    // Exclusive, and never through a link: a name that exists already is
    // somebody else's, and another one is drawn.
    tmp_ = name(target_);
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && (errno != EEXIST || tries == kMaxTries)) {
      const std::string why = std::strerror(errno), tmp = std::move(tmp_);
      tmp_.clear();
      throw OutputError(path_ + ": cannot write: cannot create " + tmp + ": " + why);
    }
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFile::write(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void AtomicFile::commit(bool durable) {
  if (tmp_.empty()) {
    // Written in place: a device may take an fsync, a FIFO cannot.
    if (durable && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) fail("fsync");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("close");
    done_ = true;
    return;
  }
  if (durable && ::fsync(fd_) != 0) fail("fsync");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("close");
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) fail("rename");
  done_ = true;
  if (durable) sync_folder_of(target_);
}

void AtomicFile::fail(const std::string& what) {
  const std::string why = std::strerror(errno);
  throw OutputError(path_ + ": cannot write: " + what + ": " + why);
}

void write_file_atomic(const std::string& path, const std::string& data, bool durable) {
  AtomicFile f(path);
  f.write(data.data(), data.size());
  f.commit(durable);
}

void write_file_atomic(const std::string& path, const std::function<void(AtomicFile&)>& fill, bool durable) {
  AtomicFile f(path);
  fill(f);
  f.commit(durable);
}

void move_file_into_place(const std::string& from, const std::string& to) {
  // A file that can only be renamed into place cannot go to a device or a
  // FIFO, and never replaces one; through a symbolic link it goes to the
  // file the link names.
  const std::string target = link_target(to);
  if (struct stat sb{}; ::lstat(target.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))
    throw OutputError(to + ": cannot move the file into place: " +
                      (S_ISDIR(sb.st_mode) ? "a directory" : "not a regular file (a device, FIFO or socket)") +
                      " is there; the file is left as " + from);
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw OutputError(to + ": cannot write: " + from + ": " + std::strerror(err));
  }
  ::close(fd);
  if (std::rename(from.c_str(), target.c_str()) != 0)
    throw OutputError(to + ": cannot move the file into place: " + std::strerror(errno));
  sync_folder_of(target);
}

namespace fs = std::filesystem;

namespace {

// The process of a temporary NAME.part-HOST-PID-N of this machine's (of
// NAME `base`, or of any NAME when `base` is empty); 0 for any other name.
pid_t writer_of(const std::string& name, const std::string& base, const std::string& host) {
  const size_t at = base.empty() ? name.rfind(kTemporary) : base.size();
  const size_t k = std::strlen(kTemporary);
  if (at == std::string::npos || at == 0 || name.size() <= at + k || name.compare(at, k, kTemporary) != 0) return 0;
  if (!base.empty() && name.compare(0, at, base) != 0) return 0;
  const std::string tag = name.substr(at + k);
  const size_t dash_n = tag.rfind('-');
  if (dash_n == std::string::npos || dash_n == 0) return 0;
  const size_t dash_pid = tag.rfind('-', dash_n - 1);
  if (dash_pid == std::string::npos) return 0;
  const std::string n = tag.substr(dash_n + 1), pid = tag.substr(dash_pid + 1, dash_n - dash_pid - 1);
  if (tag.compare(0, dash_pid, host) != 0 || dash_pid != host.size()) return 0;
  if (n.empty() || n.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(pid));
}

// Removes the temporaries in `dir` (of `base` only, unless it is empty)
// whose writer is no process here.
int remove_stale(const std::string& dir, const std::string& base) {
  const std::string host = host_name();
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = writer_of(it->path().filename().string(), base, host);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // running (or not ours to ask about)
    std::error_code rec;
    if (it->is_regular_file(rec) && fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

}  // namespace

int remove_stale_temporaries(const std::string& path) {
  const fs::path p(path);
  return remove_stale(p.parent_path().string(), p.filename().string());
}

int remove_stale_temporaries_in(const std::string& dir) { return remove_stale(dir, ""); }

}  // namespace plasmosim
