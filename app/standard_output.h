// The end of a command that writes its result to standard output: the
// result is only given when every byte of it was written (a full disk, a
// closed pipe, /dev/full make the writes fail while the command goes on).
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "model/errors.h"

namespace plasmosim {

namespace detail {
// Why the first write of put_standard_output failed (0: none did).
inline int& standard_output_errno() {
  static int e = 0;
  return e;
}
}  // namespace detail

// Writes `text` to standard output, keeping the reason of a failure for
// close_standard_output.
inline void put_standard_output(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && detail::standard_output_errno() == 0)
    detail::standard_output_errno() = errno;
}

// `status` when standard output took everything written to it; otherwise,
// with a message on standard error, the output-fault status in place of
// success (a failure's own status stays: it says more than the output).
inline int close_standard_output(int status, const char* program = "plasmosim") {
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  int err = detail::standard_output_errno();
  if (err == 0) err = errno;
  if (flushed && !std::ferror(stdout) && std::cout.good()) return status;
  std::fprintf(stderr, "%s: standard output: cannot write the result: %s\n", program,
               err != 0 ? std::strerror(err) : "a write failed");
  return status == 0 ? kExitOutputFault : status;
}

}  // namespace plasmosim
