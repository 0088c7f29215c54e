// Checkpoints: a run interrupted anywhere and resumed writes exactly what the
// uninterrupted run writes, and a checkpoint that is damaged or belongs to
// another run is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "io/atomic_file.h"
#include "io/checkpoint.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "tests/util.h"

using namespace plasmosim;
using testutil::binary;
using testutil::example;
using testutil::lines_of;
using testutil::par_with;
using testutil::run_cmd;
using testutil::slurp;

namespace {

// The folder is a function-local static, made at the first call and shared by the tests of this
// process. A file therefore outlives the test that wrote it, which is why tests use names of their
// own and remove a file first where its absence matters.
std::string tmp(const std::string& name) {
  static const testutil::PrivateDir dir("plasmosim_ckpt_");
  return dir.path + name;
}

// Writes the bytes as they are, in binary mode, over what was there. Empty data skips the fwrite
// and leaves a file of length zero, which the "empty" case of the refusals needs. A failed ASSERT
// returns from this helper alone; the calling test goes on.
void put_file(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  std::fclose(f);
}

// Starts with a space so that it can be appended straight to other options. With Npas=60 a full
// CSV has 62 lines: the header, the row of step 0 and the rows of steps 1 to 60.
const std::string kSmall = " --set Npas=60 " + example("small.par");

// Runs the program; fails the test on an unexpected status.
std::string prog(const std::string& args, int status = 0) {
  // The exit status is part of what the tests check: 0 for a run that ended well, 2 for a refused
  // checkpoint, CSV or option, 3 for a file that cannot be written. The output is returned so that
  // the caller can look for the message.
  const auto r = run_cmd(binary() + " --headless --quiet" + args);
  EXPECT_EQ(r.status, status) << args << "\n" << r.out;
  return r.out;
}

// Builds the state a new run starts from. The seed goes into S->rs before setup, so that draws
// setup takes from it belong to that seed. Give run_identity the same seed, and the same capacity
// where one is named, since the checkpoint carries that identity beside the state.
std::unique_ptr<State> fresh(const ParamSet& ps, uint64_t seed, int32_t capacity) {
  auto S = std::make_unique<State>();
  apply_seed(S->rs, seed);
  setup(*S, ps.p, nullptr, capacity);
  return S;
}

// Goes on from the step the state is at, so it serves a fresh state and a restored one alike. With
// last equal to S.step it does nothing; from 479 to 480 it runs one step. A failed ASSERT ends
// this function, not the test that called it.
void run_to(State& S, int32_t last) {
  for (int32_t s = S.step + 1; s <= last; ++s) ASSERT_EQ(run_step(S, s), StepOutcome::Continue) << "step " << s;
}

}  // namespace

// ---- exact continuation ----

TEST(Checkpoint, ResumedStateEqualsTheUninterruptedOne) {
  // The subculture example over 500 steps: mixing (120), medium renewal
  // (240), the first bursts (about 300), the ageing of free parasites and a
  // dilution with fresh cells (480).  Every byte of the state is compared.
  const ParamSet ps = LLEGIR(par_with({{"Npas", "500"}}, "subculture.par"), "subculture.par");
  const RunIdentity id = run_identity(ps, 5, 40000);
  auto A = fresh(ps, 5, 40000);
  std::vector<std::pair<int32_t, std::string>> saved;
  // One run supplies all four checkpoints, as A goes on after each save. Step 0 is the state
  // before any step, 303 falls among the first bursts, and 479 and 480 lie on either side of the
  // dilution.
  for (int32_t k : {0, 303, 479, 480}) {
    run_to(*A, k);
    saved.emplace_back(k, checkpoint_bytes(*A, id));
  }
  run_to(*A, 500);
  const std::string want = checkpoint_bytes(*A, id);
  for (const auto& [k, bytes] : saved) {
    const Checkpoint c = parse_checkpoint(bytes, "mem");
    EXPECT_EQ(c.step, k);
    State B;
    restore_checkpoint(c, ps.p, B);
    // Saving again before any step shows what the restoring itself loses or alters. The comparison
    // at step 500 further down shows what the bytes leave out but later steps depend on; either
    // check alone would miss the other's case.
    EXPECT_EQ(checkpoint_bytes(B, id), bytes) << "restored at step " << k;
    run_to(B, 500);
    // Compared inside EXPECT_TRUE, so that a mismatch prints the step and not two long binary
    // strings.
    EXPECT_TRUE(checkpoint_bytes(B, id) == want) << "resumed from step " << k;
  }
}

// A state past the first version's tables (stages past 700, thirteen medium
// fields) is written straight from its tables to the file, the same bytes as
// in memory, and resumes exactly.
TEST(Checkpoint, StatesPastTheOldTablesStreamToTheFileAndResume) {
  const ParamSet ps = LLEGIR(par_with({{"Npas", "740"},
                                       {"Ifase01", "400"},
                                       {"Ifase02", "300"},
                                       {"Ifase03", "0"},
                                       {"Nclas", "11"},
                                       {"Dif12", "0.05"},
                                       {"Dif13", "0.1"}},
                                      "small.par"),
                             "small.par");
  const RunIdentity id = run_identity(ps, 0);
  auto A = fresh(ps, 0, 0);
  run_to(*A, 720);
  // Fourteen entries for thirteen medium fields: the table has one entry more than there are
  // fields.
  ASSERT_EQ(A->Ctot.size(), 14u);
  int32_t beyond = 0;
  // Counts the cells the run has really brought past stage 700 by step 720. Without any, the test
  // would pass while leaving the upper part of the table untried.
  for (int32_t h = 701; h <= A->Nstage_top; ++h) beyond += A->Nstage[h];
  EXPECT_GT(beyond, 0) << "cells past stage 700 at the checkpoint";
  const std::string path = tmp("wide.ckpt");
  write_checkpoint(path, *A, id);
  const std::string bytes = checkpoint_bytes(*A, id);
  EXPECT_TRUE(slurp(path) == bytes);
  State B;
  // This time the state goes through the file on disk, not through bytes in memory. Both copies
  // then run the last 20 steps, 721 to 740, and must still agree.
  restore_checkpoint(read_checkpoint(path), ps.p, B);
  run_to(*A, 740);
  run_to(B, 740);
  EXPECT_TRUE(checkpoint_bytes(B, id) == checkpoint_bytes(*A, id));
}

// Without parasite phases (Nfase = 0) field 8 of a fresh cell holds its last
// phase, here -40 or 0, while the cell is booked at stage 0: such a state
// is the model's own and resumes exactly.
TEST(Checkpoint, FreshCellsWithoutPhasesResume) {
  const ParamSet ps = LLEGIR(par_with({{"Npas", "19"},
                                       {"Ngrid", "12"},
                                       {"Neri0", "150"},
                                       {"Cini7", "4.8e8"},
                                       {"Cini8", "1e3"},
                                       {"Nfase", "0"},
                                       {"Pmort0", "0.00002"},
                                       {"Iinf0", "0"},
                                       {"Mdil", "1"},
                                       {"Kdil", "10"},
                                       {"Ndiv0", "0"}},
                                      "small.par"),
                             "small.par");
  const RunIdentity id = run_identity(ps, 0);
  auto A = fresh(ps, 0, 0);
  run_to(*A, 15);
  int32_t below = 0;
  // Records are numbered from 1. Each adds 1 when it is alive and its kHinf field is below zero,
  // so a sum of 0 would mean that the state this test is about did not arise by step 15.
  for (int32_t r = 1; r <= A->records_in_use(); ++r) below += A->ind(kAlive, r) != 0 && A->ind(kHinf, r) < 0;
  EXPECT_GT(below, 0) << "fresh cells whose field 8 is negative";
  State B;
  restore_checkpoint(parse_checkpoint(checkpoint_bytes(*A, id), "mem"), ps.p, B);
  run_to(*A, 19);
  run_to(B, 19);
  EXPECT_TRUE(checkpoint_bytes(B, id) == checkpoint_bytes(*A, id));
}

// A start mode outside 0..2 places its cells booked under no type, site or
// stage, so the tallies stay short of the records: such a state is the
// model's own, and its checkpoint restores to the same bytes.
TEST(Checkpoint, CellsBookedNowhereRestore) {
  const ParamSet ps = LLEGIR(par_with({{"Npas", "12"}, {"Iinf0", "3"}}, "small.par"), "small.par");
  const RunIdentity id = run_identity(ps, 0);
  auto A = fresh(ps, 0, 0);
  // The two checks establish the premise: there are cells, yet none is tallied under type 0.
  // Restoring has to accept tallies that fall short in this way, while a tally raised by one in an
  // ordinary state is refused as disagreeing with the records.
  ASSERT_GT(A->Npt, 0);
  EXPECT_EQ(A->Ntype[0], 0);
  State B;
  restore_checkpoint(parse_checkpoint(checkpoint_bytes(*A, id), "mem"), ps.p, B);
  EXPECT_TRUE(checkpoint_bytes(B, id) == checkpoint_bytes(*A, id));
}

TEST(Checkpoint, InterruptedAndResumedCsvIsByteForByteTheSame) {
  const std::string full = tmp("full.csv");
  prog(" --csv " + full + kSmall);
  ASSERT_EQ(lines_of(slurp(full)).size(), 62u);
  // The ends matter as much as the middle: 0 stops before any step has run, and 60 is the last
  // step, so that the resumed run has no step left and still has to leave the same CSV and a
  // manifest.
  for (int k : {0, 1, 13, 37, 59, 60}) {
    const std::string part = tmp("part.csv"), ck = tmp("part.ckpt");
    // Each round uses the same two names, so the files of the round before are removed first; the
    // interrupted run then starts without a CSV or a checkpoint.
    std::remove(part.c_str());
    std::remove(ck.c_str());
    // Called without --quiet, unlike prog, because the line announcing the checkpoint is itself
    // checked.
    const auto r = run_cmd(binary() + " --headless --csv " + part + " --checkpoint " + ck + " --stop-after " +
                           std::to_string(k) + kSmall);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("checkpoint of step " + std::to_string(k) + " in " + ck), std::string::npos) << r.out;
    // The header and the rows of steps 0 to k: stopping after 13 gives 15 lines.
    EXPECT_EQ(lines_of(slurp(part)).size(), static_cast<size_t>(k) + 2);
    prog(" --csv " + part + " --resume " + ck + kSmall);
    EXPECT_TRUE(slurp(part) == slurp(full)) << "interrupted after step " << k;
    const auto manifest = nlohmann::json::parse(slurp(part + ".manifest.json"));
    EXPECT_EQ(manifest["resumed_from"], (nlohmann::json{{"checkpoint", ck}, {"step", k}})) << manifest;
  }
}

TEST(Checkpoint, ResumedPicturesAreTheSame) {
  const std::string full = tmp("pic_full"), part = tmp("pic_part");
  prog(" --frames " + full + " --every 20" + kSmall);
  const std::string ck = tmp("pic.ckpt");
  // Stopping at 23 falls between two pictures. Step 20 is drawn by the first run, 40 and 60 by the
  // resumed one, and the later two match only if the canvas came back from the checkpoint as it
  // was at step 23.
  prog(" --frames " + part + " --every 20 --checkpoint " + ck + " --stop-after 23" + kSmall);
  prog(" --frames " + part + " --every 20 --resume " + ck + kSmall);
  int compared = 0;
  for (const auto& e : std::filesystem::directory_iterator(full)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(slurp(e.path().string()) == slurp(part + "/" + name)) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 3 * 8);  // steps 20, 40, 60: seven windows and the frame each
  // Pictures cannot be continued from a checkpoint that has none.
  const std::string bare = tmp("pic_bare.ckpt");
  prog(" --checkpoint " + bare + " --stop-after 23" + kSmall);
  const std::string out = prog(" --frames " + tmp("pic_none") + " --resume " + bare + kSmall, 2);
  EXPECT_NE(out.find(bare + ": holds no pictures"), std::string::npos) << out;
}

TEST(Checkpoint, ResumedAcrossBurstsAndDilutionThroughTheProgram) {
  const std::string args = " --set Npas=500 " + example("subculture.par");
  const std::string full = tmp("sub_full.csv");
  prog(" --csv " + full + args);
  // Step 479 is the last before the dilution with fresh cells, so the resumed program carries out
  // the dilution from restored state.
  for (int k : {479}) {
    const std::string part = tmp("sub_part.csv"), ck = tmp("sub.ckpt");
    prog(" --csv " + part + " --checkpoint " + ck + " --stop-after " + std::to_string(k) + args);
    prog(" --csv " + part + " --resume " + ck + args);
    EXPECT_TRUE(slurp(part) == slurp(full)) << "interrupted after step " << k;
  }
}

TEST(Checkpoint, PeriodicCheckpointsAndRowsWrittenPastThem) {
  const std::string full = tmp("p_full.csv"), part = tmp("p_part.csv"), ck = tmp("p.ckpt");
  prog(" --csv " + full + kSmall);
  // A run that went on past its last checkpoint (step 56) before it was
  // lost: its CSV holds rows up to 60 and half a row.
  prog(" --csv " + part + " --checkpoint " + ck + " --checkpoint-every 7" + kSmall);
  // The last multiple of 7 within 60 steps is 56, and the end of the run does not replace that
  // checkpoint with one of step 60. The resumes below rely on this gap of four steps.
  EXPECT_EQ(parse_checkpoint(slurp(ck), ck).step, 56);
  // The resumed run computes steps 57 to 60 again. The file can equal the full one only if the old
  // rows past 56 and the half row are gone; if they stayed, those steps would stand there twice.
  put_file(part, slurp(full) + "61,6.1,15");
  prog(" --csv " + part + " --resume " + ck + kSmall);
  EXPECT_TRUE(slurp(part) == slurp(full));

  // A new CSV file: the header and the rows after the checkpoint.
  const std::string fresh_csv = tmp("p_new.csv");
  std::remove(fresh_csv.c_str());
  prog(" --csv " + fresh_csv + " --resume " + ck + kSmall);
  const auto want = lines_of(slurp(full)), got = lines_of(slurp(fresh_csv));
  // The header and the rows of steps 57 to 60.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], want[0]);
  for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k], want[57 + k]);

  // The CSV of another run, or one that stops short of the checkpoint, is
  // refused and left alone.
  const std::string other = tmp("p_other.csv");
  // Another seed gives the same columns but other numbers, so it is the row of step 56, not the
  // header, that tells this CSV from the run's own.
  prog(" --seed 1 --csv " + other + kSmall);
  const std::string before = slurp(other);
  const std::string out = prog(" --csv " + other + " --resume " + ck + kSmall, 2);
  EXPECT_NE(out.find(other + ": its row for step 56 differs from the checkpoint's state"), std::string::npos) << out;
  EXPECT_EQ(slurp(other), before);
  const auto rows = lines_of(slurp(full));
  std::string shortcsv;
  // Forty lines are the header and steps 0 to 38, all of them right, but they end before the
  // checkpoint's step 56.
  for (size_t k = 0; k < 40; ++k) shortcsv += rows[k] + "\n";
  put_file(other, shortcsv);
  const std::string out2 = prog(" --csv " + other + " --resume " + ck + kSmall, 2);
  EXPECT_NE(out2.find("no complete row for step 56"), std::string::npos) << out2;
  put_file(other, "step,something,else\n");
  const std::string out3 = prog(" --csv " + other + " --resume " + ck + kSmall, 2);
  EXPECT_NE(out3.find("not a CSV of this run"), std::string::npos) << out3;
}

TEST(Checkpoint, InterruptedBySignalLeavesACheckpointOfItsLastStep) {
  const std::string csv = tmp("sig.csv"), ck = tmp("sig.ckpt");
  std::remove(ck.c_str());
  std::remove(csv.c_str());
  // Far more steps than the run can finish before the signal arrives; a run that had already ended
  // would exit with 0 and fail the check for 130 below.
  const std::string args = " --set Npas=12000 " + example("small.par");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string cmd = "exec " + binary() + " --headless --quiet --csv " + csv + " --checkpoint " + ck + args;
    // The exec in the command makes the program take the shell's place under the same pid. The
    // signal then reaches the program itself, and waitpid reports the program's own status.
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Signal once the run is under way (a few rows written), however slow the build.
  for (int k = 0; k < 2000 && lines_of(slurp(csv)).size() < 4; ++k) usleep(10000);
  kill(pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  // 130 is 128 plus 2, the number of SIGINT. The check before it shows that the process exited by
  // itself and was not killed by the signal, which would have left it no chance to write its
  // checkpoint.
  ASSERT_EQ(WEXITSTATUS(st), 130) << "the run should still be going when signalled";
  const Checkpoint c = read_checkpoint(ck);
  const auto rows = lines_of(slurp(csv));
  // The CSV and the checkpoint must stop at the same step: the header and the rows of steps 0 to
  // c.step, with no row past the state that was saved.
  ASSERT_EQ(rows.size(), static_cast<size_t>(c.step) + 2);
  EXPECT_EQ(rows.back().substr(0, rows.back().find(',')), std::to_string(c.step));
  EXPECT_NE(slurp(csv + ".manifest.json").find("\"end_reason\": \"interrupted\""), std::string::npos);
  // It continues from there.
  prog(" --csv " + csv + " --resume " + ck + " --stop-after " + std::to_string(c.step + 10) + args);
  EXPECT_EQ(lines_of(slurp(csv)).size(), static_cast<size_t>(c.step) + 12);
}

// ---- refusals ----

TEST(Checkpoint, DamagedOrForeignCheckpointsAreRefused) {
  const std::string ck = tmp("good.ckpt"), csv = tmp("ref.csv");
  prog(" --csv " + csv + " --checkpoint " + ck + " --stop-after 20" + kSmall);
  const std::string good = slurp(ck);
  // The cuts and flips below use fixed positions such as 24 and 60; this makes sure they fall well
  // inside the file.
  ASSERT_GT(good.size(), 1000u);
  const std::string csv_before = slurp(csv);

  // Flips one bit, so the byte is sure to change and the length stays the same. What is refused is
  // then the content, not the size.
  auto flipped = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x10);
    return b;
  };
  std::string other_version = good;
  {
    // The version is the four bytes from offset 8, and the last eight bytes are the checksum of
    // all that precedes them. The sum is computed anew after the change, so that the file is whole
    // and its version is the one thing left to refuse.
    const uint32_t v = 2;
    std::memcpy(&other_version[8], &v, 4);
    const uint64_t sum = fnv1a64(other_version.data(), other_version.size() - 8);
    std::memcpy(&other_version[other_version.size() - 8], &sum, 8);
  }
  struct Case {
    std::string label, data, args, mentions;
  };
  // The first ten cases spoil or replace the file and keep the run's own options. The last four
  // give the good file to a run with other parameters, another seed or another parameter file. The
  // flip at size - 3 lies in the checksum itself, so the data is intact there and the mismatch
  // must still be found.
  const std::vector<Case> cases = {
      {"empty", "", kSmall, "not a plasmosim checkpoint"},
      {"cut in the magic", good.substr(0, 5), kSmall, "not a plasmosim checkpoint"},
      {"header only", good.substr(0, 24), kSmall, "truncated checkpoint"},
      {"cut in half", good.substr(0, good.size() / 2), kSmall, "truncated checkpoint"},
      {"last byte missing", good.substr(0, good.size() - 1), kSmall, "truncated checkpoint"},
      {"stray bytes", good + "x", kSmall, "stray bytes"},
      {"flipped in the parameters", flipped(60), kSmall, "damaged checkpoint (checksum mismatch)"},
      {"flipped in the records", flipped(good.size() / 2), kSmall, "damaged checkpoint (checksum mismatch)"},
      {"flipped in the checksum", flipped(good.size() - 3), kSmall, "damaged checkpoint (checksum mismatch)"},
      {"other version", other_version, kSmall, "checkpoint format version 2, this program reads version 1"},
      {"not a checkpoint", csv_before, kSmall, "not a plasmosim checkpoint"},
      {"other Npas", good, " --set Npas=61 " + example("small.par"),
       "written for another run: Npas = 60 there, 61 here"},
      {"other value", good, " --set Npas=60 --set Pmort0=3e-5 " + example("small.par"),
       "Pmort0 = 2e-05 there, 3e-05 here"},
      {"other seed", good, " --seed 1" + kSmall, "--seed 0 there, --seed 1 here"},
      {"other file", good, " --set Npas=60 " + example("standard.par"), "written for another run"},
  };
  const std::string bad = tmp("bad.ckpt");
  for (const auto& c : cases) {
    put_file(bad, c.data);
    // The CSV named here belongs to the good checkpoint, so the refusal can only come from the
    // file under test. It has to come before the CSV is cut back or added to, which the comparison
    // at the end of the loop checks.
    const std::string out = prog(" --csv " + csv + " --resume " + bad + c.args, 2);
    EXPECT_NE(out.find(bad + ": "), std::string::npos) << c.label << ": names the file\n" << out;
    EXPECT_NE(out.find(c.mentions), std::string::npos) << c.label << "\n" << out;
    EXPECT_EQ(slurp(csv), csv_before) << c.label << ": the CSV is left alone";
  }
  const std::string out = prog(" --resume " + tmp("missing.ckpt") + kSmall, 2);
  EXPECT_NE(out.find("missing.ckpt: cannot open the checkpoint"), std::string::npos) << out;
  EXPECT_NE(prog(" --checkpoint-every 5" + kSmall, 2).find("--checkpoint-every needs --checkpoint"), std::string::npos);
}

TEST(Checkpoint, AStateBreakingTheModelsInvariantsIsRefused) {
  // Well-formed files (the checksum holds) whose state would send the model
  // outside its tables.
  const ParamSet ps = LLEGIR(par_with({{"Npas", "60"}}), "small.par");
  const RunIdentity id = run_identity(ps, 0, 4000);
  struct Case {
    const char* label;
    void (*spoil)(State&);
    const char* mentions;
  };
  const Case cases[] = {
      {"site outside the lattice", [](State& S) { S.ind(kIx, 3) = 41; }, "record 3"},
      {"type beyond Nfase", [](State& S) { S.ind(kType, 2) = 4; }, "record 2"},
      {"a tally off by one", [](State& S) { S.Ntype[0] += 1; }, "tallies disagree"},
      {"occupancy off by one", [](State& S) { S.nocu(1, 1, 0) += 1; }, "occupancy"},
      {"free slot past the records",
       [](State& S) {
         // The stack gets one entry and Npt goes down by one to go with it. What remains wrong is
         // the entry: slot 5000 in a state made for 4000 records.
         S.Ifree[0] = 1;
         S.Npt -= 1;
         S.Ifree[1] = 5000;
       },
       "free-slot stack entry 1"},
      {"wrap table", [](State& S) { S.fold[0] = 0; }, "wrap table"},
      {"site order", [](State& S) { S.Isitord[7] = 1600; }, "random site orders"},
      {"offsets", [](State& S) { S.Ioff[1][5][0] = 9; }, "neighbourhood offsets"},
      {"planes", [](State& S) { S.plane[2] = S.plane[1]; }, "plane order"},
      {"a parameter changed", [](State& S) { S.Ngrid = 41; }, "parameters"},
      {"ACTUAL's last type", [](State& S) { S.last_type = 6; }, "last type"},
  };
  for (const auto& c : cases) {
    // A new state for each case keeps one fault from adding to the next.
    auto S = fresh(ps, 0, 4000);
    run_to(*S, 3);
    c.spoil(*S);
    // The state is spoilt before it is saved, so the checksum covers the fault and parsing
    // succeeds. Parsing stands outside the try: the refusal has to come from restore_checkpoint,
    // and an error thrown here would fail the test.
    const Checkpoint ck = parse_checkpoint(checkpoint_bytes(*S, id), "spoilt.ckpt");
    State T;
    try {
      restore_checkpoint(ck, ps.p, T);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("spoilt.ckpt: the model's state does not fit this run"), std::string::npos)
          << c.label << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.label << ": " << e.what();
    }
  }
}

// ---- the file itself ----

TEST(Checkpoint, OnlyRecordsInUseAndSectionsOfOtherParts) {
  const ParamSet ps = LLEGIR(par_with({{"Npas", "60"}}), "small.par");
  auto small = fresh(ps, 0, 2000);
  auto large = fresh(ps, 0, kBaseRecords);
  const std::string a = checkpoint_bytes(*small, run_identity(ps, 0, 2000));
  const std::string b = checkpoint_bytes(*large, run_identity(ps, 0, kBaseRecords));
  // The two states differ in the capacity they were given, not in the cells they hold, so equal
  // sizes show that unused records take no room in the file.
  EXPECT_EQ(a.size(), b.size()) << "the record table is saved up to the records in use";
  EXPECT_LT(b.size(), 400000u);

  // Another part of the run (the pictures) travels in its own section.
  std::string seen;
  // A section is a name, a function that writes it and one that reads it back. The writer runs
  // within checkpoint_bytes, the reader within restore_sections, and the 12 is the length of
  // "canvas bytes".
  const std::vector<CheckpointSection> with = {
      {"pictures", [](BinWriter& o) { o.bytes("canvas bytes"); }, [&](BinReader& i) { seen = i.bytes(12, "it"); }}};
  const RunIdentity id = run_identity(ps, 0, 2000);
  const Checkpoint c = parse_checkpoint(checkpoint_bytes(*small, id, with), "with.ckpt");
  State S;
  restore_checkpoint(c, ps.p, S);
  restore_sections(c, with);
  EXPECT_EQ(seen, "canvas bytes");
  // A headless resume leaves the pictures aside; a resume that wants them
  // from a checkpoint without them is refused.
  restore_sections(c, {});
  const Checkpoint bare = parse_checkpoint(a, "bare.ckpt");
  try {
    restore_sections(bare, with);
    ADD_FAILURE() << "missing section accepted";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("bare.ckpt: holds no pictures"), std::string::npos) << e.what();
  }
  // A section holding more than its part reads back is damaged, not whole.
  const std::vector<CheckpointSection> shorter = {
      {"pictures", [](BinWriter&) {}, [&](BinReader& i) { seen = i.bytes(6, "it"); }}};
  // The section in the file holds 12 bytes and this reader takes 6, so 6 are left over, the number
  // in the message. The writer in this list is empty because nothing is saved with it.
  try {
    restore_sections(c, shorter);
    ADD_FAILURE() << "section with stray bytes accepted";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("with.ckpt: the pictures cannot be restored: 6 bytes too many"),
              std::string::npos)
        << e.what();
  }
}

TEST(Checkpoint, AFolderThatCannotBeWrittenEndsTheRunWithAnOutputError) {
  const std::string dir = tmp("atomic");
  ::mkdir(dir.c_str(), 0755);
  // The folder exists but "no" inside it does not, so the checkpoint cannot be created. The status
  // is 3, an output error, and not the 2 of refused input.
  const std::string out = prog(" --checkpoint " + dir + "/no/such.ckpt --checkpoint-every 10" + kSmall, 3);
  EXPECT_NE(out.find("no/such.ckpt: cannot write"), std::string::npos) << out;
}

TEST(Checkpoint, ARunRemovesTheTemporariesAKilledRunLeftBesideItsFiles) {
  const std::string dir = tmp("stale");
  ::mkdir(dir.c_str(), 0755);
  // Written by a process that has ended.
  std::vector<std::string> left;
  // A temporary's name carries the pid of its writer, so a real child is used. Until waitpid has
  // collected it, its pid would still count as a process and its files as those of a running
  // writer.
  const pid_t gone = fork();
  if (gone == 0) {
    for (const char* f : {"/run.ckpt", "/run.csv.manifest.json"}) put_file(temporary_path(dir + f), "cut short");
    // _exit skips the destructors of static objects, among them the copy of the private folder's
    // object that the child inherited from the test process.
    _exit(0);
  }
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().string());
  // The child's status is not looked at; a write that failed there shows here as a missing file.
  ASSERT_EQ(left.size(), 2u);
  // The checkpoint is named on the command line, while the manifest's name follows from that of
  // the CSV. The run has to clean up beside both.
  prog(" --checkpoint " + dir + "/run.ckpt --csv " + dir + "/run.csv" + kSmall);
  for (const std::string& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}
