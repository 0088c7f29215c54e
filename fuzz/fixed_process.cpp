// Preloaded into a seeded fuzz run (fuzz/run.sh with FUZZ_SEED): the
// process id and the machine's name, as the code under test sees them, are
// fixed.  Both reach values the targets compare (the names of the
// temporary files, the check for a writer that is gone), and libFuzzer
// takes compared values into its mutations: with the real ones a seeded
// run would take other inputs in every process and on every machine.
// Built without sanitizers or coverage, so that it loads into any process
// (the Python targets' interpreter too).
#include <sys/types.h>
#include <cstddef>
#include <cstring>

extern "C" {

pid_t getpid() noexcept { return 4242; }

int gethostname(char* name, size_t len) noexcept {
  static const char kName[] = "fuzz";
  if (len < sizeof kName) return -1;
  std::memcpy(name, kName, sizeof kName);
  return 0;
}
}
