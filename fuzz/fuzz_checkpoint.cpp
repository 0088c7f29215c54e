// Fuzz target: bytes -> a checkpoint of the fuzz fixture's run, restored and
// continued.
//
// The bytes go through the checkpoint reader as a file's contents.  Since
// nearly every change to a checkpoint breaks its checksum, a refused input is
// tried a second time with its length field and checksum made right, so that
// the checks behind them (the sections, the identity, the model's tables, the
// pictures' state) see damaged contents too.  A checkpoint that is accepted
// must restore to a state that saves back to the same bytes, and the model
// runs on from it for a few steps.  (The restored pictures are not drawn:
// drawing costs a hundred times the rest, and draws nothing for a lattice
// other than the run's.)  Refusals and
// stops of the model are normal outcomes; a crash, a sanitizer report, a hang,
// an allocation beyond the run's needs, or a restored state that does not save
// back to what was read is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fixture.h"
#include "io/checkpoint.h"
#include "model/errors.h"
#include "pictures/pictures.h"
#include "sim/sim.h"

namespace {

using namespace plasmosim;

constexpr size_t kHeader = 8 + 4 + 4 + 8, kTrailer = 8;
constexpr int32_t kSteps = 3;

// The length field and the checksum made to fit the bytes.
std::string fixed_up(std::string b) {
  if (b.size() < kHeader + kTrailer || std::memcmp(b.data(), kCheckpointMagic, sizeof kCheckpointMagic) != 0) return b;
  const uint64_t len = b.size();
  std::memcpy(&b[kHeader - 8], &len, 8);
  const uint64_t sum = fnv1a64(b.data(), b.size() - kTrailer);
  std::memcpy(&b[b.size() - kTrailer], &sum, 8);
  return b;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "accepted checkpoint: %s\n", what);
  std::abort();
}

void try_checkpoint(const std::string& bytes) {
  Checkpoint c = parse_checkpoint(bytes, "fuzz.ck");
  check_identity(c, fuzzfix::identity());
  auto S = std::make_unique<State>();
  S->set_threads(1);
  restore_checkpoint(c, fuzzfix::params().p, *S);

  display::Pictures pictures;
  std::vector<CheckpointSection> extra;
  bool with_pictures = false;
  for (const auto& [tag, data] : c.sections) with_pictures = with_pictures || tag == "pictures";
  if (with_pictures) {
    extra.push_back({"pictures", [&](BinWriter& o) { pictures.save(o); }, [&](BinReader& i) { pictures.load(i); }});
    // (The set-up of the windows, which a resume does first, is all replaced by the restored state.)
    restore_sections(c, extra);
  }
  // What was restored saves back to what was read.
  Checkpoint again = parse_checkpoint(checkpoint_bytes(*S, fuzzfix::identity(), extra), "again");
  if (again.model != c.model) finding("the restored model saves to other bytes");
  for (const auto& [tag, data] : again.sections)
    for (const auto& [tag0, data0] : c.sections)
      if (tag == tag0 && data != data0) finding("the restored pictures save to other bytes");

  try {
    for (int32_t s = S->step + 1; s <= std::min(S->Npas, S->step + kSteps); ++s) {
      const StepOutcome o = run_step(*S, s);
      if (o == StepOutcome::DiedOut) break;
      if (o != StepOutcome::Continue) break;
    }
  } catch (const Stop&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  try {
    try_checkpoint(raw);
    return 0;
  } catch (const InputError&) {}
  const std::string fixed = fixed_up(raw);
  if (fixed == raw) return 0;
  try {
    try_checkpoint(fixed);
  } catch (const InputError&) {}
  return 0;
}
