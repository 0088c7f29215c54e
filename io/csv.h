// The per-step record of a run: one CSV row for step 0 and one after every
// completed step, flushed as written.
#pragma once
#include <cstdio>
#include <string>

#include "io/shortest.h"
#include "sim/sim.h"

namespace plasmosim {

std::string csv_header(const State& S);
std::string csv_row(const State& S, int32_t step);

class CsvWriter : public Observer {
 public:
  // Opens (truncates, or appends when `append`) the file; OutputError when it cannot.
  CsvWriter(const std::string& path, bool append = false);
  ~CsvWriter() override;
  void on_start(const State& S) override;
  void on_step(const State& S, int32_t step) override;

 private:
  void write(const std::string& line);
  std::string path_;
  std::FILE* f_ = nullptr;
  bool append_;
};

}  // namespace plasmosim
