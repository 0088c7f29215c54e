// plasmosim: the command-line entry point.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "core/csv.h"
#include "core/errors.h"
#include "core/llegir.h"
#include "core/model.h"
#include "core/version.h"

using namespace plasmosim;

namespace {

// Passes every event on to several observers, in order.
struct Fanout : Observer {
  std::vector<Observer*> list;
  void on_setup(const State& S) override {
    for (auto* o : list) o->on_setup(S);
  }
  void on_start(const State& S) override {
    for (auto* o : list) o->on_start(S);
  }
  void on_step(const State& S, int32_t s) override {
    for (auto* o : list) o->on_step(S, s);
  }
  void on_end(const State& S, const RunEnd& e) override {
    for (auto* o : list) o->on_end(S, e);
  }
};

void print_stop(const std::string& reason) {
  std::fprintf(stderr, "%s\n%s\n", kStopNotice, reason.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"plasmosim: an individual-based simulator of a malaria-infected erythrocyte culture"};
  app.set_version_flag("--version", std::string("plasmosim ") + kVersion);
  std::optional<std::string> param;
  bool headless = false, quiet = false;
  std::string csv;
  app.add_option("PARAMFILE", param,
                 "parameter file (122-line format); default: $FORT12, else fort.12 in the working directory");
  app.add_flag("--headless", headless, "run without windows");
  app.add_flag("--quiet", quiet, "no progress or end-of-run line");
  app.add_option("--csv", csv, "write one CSV row per step (and one for step 0) to FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  const std::string path = param_file_name(param);
  try {
    ParamSet ps = LLEGIR_file(path);
    const double bound = diffusion_stability_bound();
    for (int k = ps.p.Nclas + 1; k <= ps.p.Nclas + 2; ++k)
      if (ps.p.Dif[k] > bound)
        std::fprintf(stderr, "%s: warning: diffusion coefficient Dif%d = %g exceeds the stability bound %.4f of the explicit step\n",
                     path.c_str(), k, static_cast<double>(ps.p.Dif[k]), bound);

    auto S = std::make_unique<State>();
    Fanout fan;
    std::unique_ptr<CsvWriter> csvw;
    if (!csv.empty()) {
      csvw = std::make_unique<CsvWriter>(csv);
      fan.list.push_back(csvw.get());
    }
    try {
      setup(*S, ps.p, &fan);
    } catch (const Stop& e) {
      print_stop("run stopped at set-up: " + std::string(e.what()));
      return 1;
    }
    const RunEnd end = run(*S, &fan);
    if (end.kind == EndKind::Stopped) {
      print_stop(describe(end));
      return 1;
    }
    if (!quiet) std::fprintf(stderr, "%s\n", describe(end).c_str());
    return 0;
  } catch (const Stop& e) {
    print_stop(e.what());
    return 1;
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return 2;
  }
}
