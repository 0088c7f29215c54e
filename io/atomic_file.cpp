#include "io/atomic_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "model/errors.h"

namespace plasmosim {

namespace {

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

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp" + std::to_string(::getpid())) {
  // The temporary name is the writer's own: several machines may write the
  // same file of a shared folder at once, and their process ids may meet.
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  if (host[0]) tmp_.append(".").append(host);
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const std::string why = std::strerror(errno);
    throw OutputError(path_ + ": cannot write: cannot create " + tmp_ + ": " + why);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(tmp_.c_str());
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
  if (durable && ::fsync(fd_) != 0) fail("fsync");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("close");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) fail("rename");
  done_ = true;
  if (durable) sync_folder_of(path_);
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

void move_file_into_place(const std::string& from, const std::string& to) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw OutputError(to + ": cannot write: " + from + ": " + std::strerror(err));
  }
  ::close(fd);
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw OutputError(to + ": cannot move the file into place: " + std::strerror(errno));
  sync_folder_of(to);
}

namespace fs = std::filesystem;

namespace {

// This machine's name as the temporaries carry it ("" when it has none).
std::string host_name() {
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

// Removes the entries of `dir` named PREFIX.tmp<pid>[.<host>] (any PREFIX
// when `base` is empty, else `base` only) whose pid is no process here.
int remove_stale(const std::string& dir, const std::string& base) {
  const std::string host = host_name();
  const std::string suffix = host.empty() ? std::string() : "." + host;
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string head = name.substr(0, name.size() - suffix.size());
    const size_t tmp = head.rfind(".tmp");
    if (tmp == std::string::npos || tmp == 0 || (!base.empty() && head.compare(0, tmp, base) != 0) ||
        (!base.empty() && tmp != base.size()))
      continue;
    const std::string digits = head.substr(tmp + 4);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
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
