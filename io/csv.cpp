/*
 * Turns the state into CSV text and appends it line by line to one open file. The header and row
 * builders must walk the same fields in the same order, or values land under the wrong column
 * names.
 */
#include "io/csv.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "model/errors.h"

namespace plasmosim {

std::string csv_header(const State& S) {
  std::string h = "step,hours,Npt,Ninft,Nfreep,Iperci";
  for (int k = 0; k <= 5; ++k) h += ",Iperc" + std::to_string(k);
  for (int k = 0; k <= S.Nsubs; ++k) h += ",Ctot" + std::to_string(k);
  return h;
}

std::string csv_row(const State& S, int32_t step) {
  std::string r = std::to_string(step);
  // Hours are built from integer digits, ten steps to the hour, so no rounding enters: step 123
  // gives 12.3.
  r += ',';
  r += std::to_string(step / 10);
  r += '.';
  r += std::to_string(step % 10);
  auto field = [&r](const std::string& v) {
    r += ',';
    r += v;
  };
  for (int32_t v : {S.Npt, S.Ninft, S.Nfreep, S.Iperci}) field(std::to_string(v));
  for (int k = 0; k <= 5; ++k) field(std::to_string(S.Iperc[k]));
  for (int k = 0; k <= S.Nsubs; ++k) field(shortest(S.Ctot[k]));
  return r;
}

CsvWriter::CsvWriter(const std::string& path, bool append) : path_(path), append_(append) {
  f_ = std::fopen(path.c_str(), append ? "a" : "w");
  if (!f_) throw OutputError(path + ": cannot write the CSV file: " + std::strerror(errno));
}

CsvWriter::~CsvWriter() {
  if (f_) std::fclose(f_);
}

void CsvWriter::write(const std::string& line) {
  // Flushing here makes a full disk fail at this row, not unnoticed at the close.
  if (std::fputs(line.c_str(), f_) < 0 || std::fputc('\n', f_) == EOF || std::fflush(f_) != 0)
    throw OutputError(path_ + ": write failed: " + std::strerror(errno));
}

void CsvWriter::on_start(const State& S) {
  // When appending, neither the header nor the step 0 row is repeated.
  if (append_) return;
  write(csv_header(S));
  write(csv_row(S, 0));
}

void CsvWriter::on_step(const State& S, int32_t step) { write(csv_row(S, step)); }

}  // namespace plasmosim
