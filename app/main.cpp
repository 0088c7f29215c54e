// plasmosim: the command-line entry point.
#include <CLI/CLI.hpp>
#include <atomic>

#include <unistd.h>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "app/sweep_cli.h"
#include "app/threads.h"
#include "gui/gui.h"
#include "io/checkpoint.h"
#include "io/csv.h"
#include "io/manifest.h"
#include "io/netcdf.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "model/version.h"
#include "params/param_files.h"
#include "params/reader.h"
#include "params/schema.h"
#include "pictures/font.h"
#include "pictures/frames.h"
#include "pictures/movie.h"
#include "pictures/pictures.h"
#include "run/observers.h"
#include "run/progress.h"
#include "run/signals.h"
#include "sim/sim.h"

using namespace plasmosim;

namespace {

void print_stop(const std::string& reason) { std::fprintf(stderr, "%s\n%s\n", kStopNotice, reason.c_str()); }

// Which file a run reads: the argument when given, else the file the
// environment variable FORT12 names, else fort.12 in the working folder (the
// program's default; the library only ever takes a path).
std::string param_file_name(const std::optional<std::string>& arg) {
  if (arg && !arg->empty()) return *arg;
  if (const char* env = std::getenv("FORT12"); env && *env) return env;
  return "fort.12";
}

// NAME=VALUE texts of --set into overrides; InputError for one without "=".
Overrides parse_sets(const std::vector<std::string>& sets) {
  Overrides ov;
  for (const auto& s : sets) {
    const auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0)
      throw InputError("--set " + s + ": expected NAME=VALUE, e.g. --set Npas=100");
    ov.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return ov;
}

// The replicate number: 0 .. 2^64 - 1, decimal.
uint64_t parse_seed(const std::string& t) {
  uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || t[0] == '+' || t[0] == '-')
    throw InputError("--seed " + t + ": expected a whole number from 0 to 18446744073709551615");
  return v;
}

void warn_stability(const ParamSet& ps, std::FILE* out) {
  const double bound = diffusion_stability_bound();
  for (int k = ps.p.Nclas + 1; k <= ps.p.Nclas + 2; ++k)
    if (ps.p.Dif[k] > bound)
      std::fprintf(
          out, "%s: warning: diffusion coefficient Dif%d = %g exceeds the stability bound %.4f of the explicit step\n",
          ps.file.c_str(), k, static_cast<double>(ps.p.Dif[k]), bound);
}

// `plasmosim check`: the parameter file read as a run reads it, every value
// with its line, the derived values, and whether a run would start.
int run_check(const std::string& path, const Overrides& ov, uint64_t seed) {
  ParamSet ps;
  try {
    ps = read_params_file(path, ov);
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    std::printf("a run would not start: the parameter file cannot be used\n");
    return kExitRefused;
  } catch (const Stop& e) {
    std::printf("a run would not start: %s\n%s\n", kStopNotice, e.what());
    return kExitStopped;
  }
  // The file's own values, to show beside overridden ones.
  std::optional<ParamSet> plain;
  if (!ov.empty()) {
    try {
      plain = read_params_file(path);
    } catch (const std::exception&) {}
  }
  std::printf("parameter file: %s\n", path.c_str());
  std::printf("%5s  %-9s %s\n", "line", "name", "value");
  for (size_t k = 0; k < ps.entries.size(); ++k) {
    const ParamEntry& e = ps.entries[k];
    std::string v = entry_value_text(e);
    if (e.overridden) {
      v += "  (set by --set";
      if (plain && k < plain->entries.size() && plain->entries[k].name == e.name)
        v += "; the file holds " + entry_value_text(plain->entries[k]);
      v += ")";
    }
    std::printf("%5d  %-9s %s\n", e.line, e.name.c_str(), v.c_str());
  }
  const Params& p = ps.p;
  std::printf("derived:\n");
  std::printf("       %-9s %d  (medium fields: %d free-parasite classes, glucose, lactate)\n", "Nsubs", p.Nsubs,
              p.Nclas);
  std::printf("       %-9s %d  (every type 0..%d)\n", "Maxage", p.Maxage[0], p.Nfase);
  std::printf("       %-9s field %d\n", "glucose", p.Nclas + 1);
  std::printf("       %-9s field %d\n", "lactate", p.Nclas + 2);
  if (seed == 0)
    std::printf("seed: 0 (every random stream starts at zero)\n");
  else
    std::printf("seed: %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  warn_stability(ps, stdout);

  auto S = std::make_unique<State>();
  apply_seed(S->rs, seed);
  try {
    setup(*S, ps.p);
  } catch (const Stop& e) {
    std::printf("a run would not start: %s\n%s\n", kStopNotice, e.what());
    return kExitStopped;
  }
  std::printf(
      "a run would start: the initial culture holds %d erythrocytes, %d infected; the medium totals check out\n",
      S->Npt, S->Ninft);
  return 0;
}

// `plasmosim convert IN OUT`: the values of IN written to OUT in the format
// OUT's name says; a file a run would refuse is converted too, with a note.
int run_convert(const std::string& in, const std::string& out) {
  ParamSet ps;
  try {
    ps = read_params_file(in, {}, false);
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitRefused;
  }
  try {
    remove_stale_temporaries(out);
    write_file_atomic(out, write_params(ps, out));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plasmosim: %s: cannot write the parameter file: %s\n", out.c_str(), e.what());
    return kExitOutputFault;
  }
  try {
    read_params_file(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plasmosim: note: a run would not start from these values: %s\n", e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A file that reaches the size limit (ulimit -f) fails its write with
  // EFBIG, an output fault like a full disk, instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"plasmosim: an individual-based simulator of a malaria-infected erythrocyte culture"};
  app.set_version_flag("--version", std::string("plasmosim ") + kVersion);
  std::optional<std::string> param;
  bool headless = false, quiet = false;
  std::string csv, checkpoint, resume;
  std::vector<std::string> sets;
  std::string seed_text = "0";
  uint64_t seed = 0;
  int32_t checkpoint_every = 0;
  std::optional<int32_t> stop_after;
  std::string frames;
  int every = 1;
  std::string netcdf;
  int32_t fields_every = 0;
  int fields_deflate = 1;
  std::string movie, movie_window = "frame";
  int movie_every = 1, fps = 10;
  display::GuiOptions gui;
  app.add_option(
      "PARAMFILE", param,
      "parameter file (122-line format, or TOML when the name ends in .toml); default: $FORT12, else fort.12 "
      "in the working directory");
  app.add_flag("--headless", headless, "run without windows");
  app.add_flag("--quiet", quiet, "no progress or end-of-run line");
  app.add_option("--csv", csv, "write one CSV row per step (and one for step 0) to FILE, and FILE.manifest.json");
  app.add_option("--set", sets, "override a parameter of the file: NAME=VALUE (repeatable), e.g. --set Npas=100")
      ->allow_extra_args(false);
  app.add_option("--seed", seed_text,
                 "replicate: 0 (default) is the model's run, any other N starts every random stream apart");
  app.add_option("--checkpoint", checkpoint, "write the run's whole state to FILE (see --checkpoint-every)");
  app.add_option("--checkpoint-every", checkpoint_every, "write the checkpoint every N steps")
      ->check(CLI::PositiveNumber);
  app.add_option("--resume", resume, "continue the run saved in FILE (same parameter file and options)");
  app.add_option("--stop-after", stop_after, "end the run after step N, as if interrupted")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--netcdf", netcdf, "write the run to FILE, a NetCDF-4 file (grows as FILE.part until the run ends)");
  app.add_option("--fields-every", fields_every, "with --netcdf: the lattice fields too, every N steps")
      ->check(CLI::PositiveNumber);
  auto* deflate_opt =
      app.add_option("--fields-deflate", fields_deflate,
                     "with --fields-every: deflate level of the lattice fields (default 1: the counts compressed, "
                     "glucose and lactate stored as they are; 2-9: all compressed; 0: all stored as they are)")
          ->check(CLI::Range(0, 9));
  app.add_option("--movie", movie, "record a movie of the run to FILE: .mp4 (H.264), .webm (VP9) or .gif");
  app.add_option("--movie-every", movie_every, "with --movie: a frame every N steps (default 1)")
      ->check(CLI::PositiveNumber);
  app.add_option("--movie-window", movie_window, "with --movie: what it shows: 7, 8, 51, 52 or frame (default: frame)");
  app.add_option("--fps", fps, "with --movie: frames a second (default 10)")->check(CLI::Range(1, 1000));
  app.add_option("--frames", frames,
                 "write the seven pictures and the whole frame as PNG files into DIR (created if missing)");
  app.add_option("--every", every,
                 "with --frames: write every N steps (default 1; 0: only the last step, always written)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--exit-at-end", gui.exit_at_end, "with windows: close them by themselves when the run ends");
  app.add_option("--gui-script", gui.script,
                 "with windows: carry out the actions of FILE once the windows are up, one a line: open FILE, "
                 "set NAME VALUE, seed N, show NAME, run, wait, save FILE, tile, places, quit");
  app.add_option("--screenshot", gui.screenshot,
                 "with windows: when the run ends, save a screenshot to FILE and list the windows' places");

  CLI::App* check = app.add_subcommand("check",
                                       "read and validate a parameter file, print every value and its line, "
                                       "and say whether a run would start");
  std::optional<std::string> check_param;
  check->add_option("PARAMFILE", check_param, "parameter file; default: $FORT12, else fort.12");
  check->add_option("--set", sets, "override a parameter: NAME=VALUE (repeatable)")->allow_extra_args(false);
  check->add_option("--seed", seed_text, "replicate seed");
  CLI::App* convert = app.add_subcommand("convert",
                                         "convert a parameter file between the 122-line format and TOML "
                                         "(the format of each file follows its name: .toml or not)");
  std::string convert_in, convert_out;
  convert->add_option("IN", convert_in, "parameter file to read")->required();
  convert->add_option("OUT", convert_out, "parameter file to write")->required();
  CLI::App* schema = app.add_subcommand("schema", "print the JSON Schema of the TOML parameter format");
  CLI::App* docs = app.add_subcommand("docs", "print the parameter reference (docs/parameters.md)");
  const auto sweep_cmd = sweep::add_sweep_command(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  if (sweep_cmd->chosen()) {
    sweep_cmd->argv0 = argv[0];
    return sweep_cmd->run();
  }
  if (*convert) return run_convert(convert_in, convert_out);
  if (*schema) {
    std::fputs(param_schema_json().c_str(), stdout);
    return 0;
  }
  if (*docs) {
    std::fputs(param_docs_markdown().c_str(), stdout);
    return 0;
  }

  Overrides ov;
  try {
    seed = parse_seed(seed_text);
    ov = parse_sets(sets);
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitRefused;
  }
  if (*check) return run_check(param_file_name(check_param), ov, seed);

  if (fields_every > 0 && netcdf.empty()) {
    std::fprintf(stderr, "plasmosim: --fields-every needs --netcdf FILE\n");
    return kExitRefused;
  }
  if (deflate_opt->count() > 0 && fields_every == 0) {
    std::fprintf(stderr, "plasmosim: --fields-deflate needs --fields-every N\n");
    return kExitRefused;
  }
  display::MovieOptions movie_opt;
  if (!movie.empty()) {
    try {
      display::movie_format(movie);
      movie_opt = {movie, movie_every, display::movie_window(movie_window), fps};
    } catch (const InputError& e) {
      std::fprintf(stderr, "plasmosim: %s\n", e.what());
      return kExitRefused;
    }
  } else if (app.count("--movie-every") || app.count("--movie-window") || app.count("--fps")) {
    std::fprintf(stderr, "plasmosim: --movie-every, --movie-window and --fps need --movie FILE\n");
    return kExitRefused;
  }
  if (checkpoint_every > 0 && checkpoint.empty()) {
    std::fprintf(stderr, "plasmosim: --checkpoint-every needs --checkpoint FILE\n");
    return kExitRefused;
  }

  if (!gui.script.empty()) {
    std::ifstream script(gui.script);
    if (!script) {
      std::fprintf(stderr, "plasmosim: --gui-script %s: cannot read the file\n", gui.script.c_str());
      return kExitRefused;
    }
  }

  // A run with windows is the desktop program's: hand over to it before the
  // run reads, makes or writes anything.
  if (!headless) display::start_desktop(argv);

  const std::string path = param_file_name(param);
  try {
    ParamSet ps = read_params_file(path, ov);
    warn_stability(ps, stderr);

    auto S = std::make_unique<State>();
    if (const int threads = threads_from_environment()) S->set_threads(threads);
    const RunIdentity id = run_identity(ps, seed);
    // Parts of the run besides the model whose state the checkpoints carry.
    std::vector<CheckpointSection> sections;
    Fanout fan;

    // The pictures: on the screen when a display can be opened, and as PNG
    // files with --frames.
    const bool windows = !headless && display::open_screen(argc, argv);
    if (!windows && !gui.script.empty())
      std::fprintf(stderr, "plasmosim: note: --gui-script %s is not carried out: the run has no windows\n",
                   gui.script.c_str());
    display::Pictures pictures;
    std::unique_ptr<display::FrameWriter> framew;
    std::unique_ptr<display::MovieWriter> moview;
    if (windows || !frames.empty() || !movie.empty()) {
      // The pictures' windows grow with the lattice: they must fit beside
      // the tables (a copy of them for the PNG files, one for the movie).
      const int copies = (frames.empty() ? 0 : 1) + (movie.empty() ? 0 : 1);
      check_memory(ps, memory_available(), display::pictures_bytes(ps.p.Ngrid, copies));
      if (const std::string note = display::missing_fonts_note(); !note.empty())
        std::fprintf(stderr, "plasmosim: note: %s\n", note.c_str());
      fan.list.push_back(&pictures);
      sections.push_back(
          {"pictures", [&](BinWriter& o) { pictures.save(o); }, [&](BinReader& i) { pictures.load(i); }});
    }
    if (!frames.empty()) {
      framew = std::make_unique<display::FrameWriter>(pictures, frames, every);
      fan.list.push_back(framew.get());
    }
    if (!movie.empty()) {
      moview = std::make_unique<display::MovieWriter>(pictures, movie_opt);
      fan.list.push_back(moview.get());
    }

    // What writers of these files killed before left behind.
    if (!checkpoint.empty()) remove_stale_temporaries(checkpoint);
    if (!csv.empty() && !special_file(csv)) remove_stale_temporaries(ManifestWriter::path_for(csv));

    std::optional<Checkpoint> ck;
    if (!resume.empty()) {
      ck = read_checkpoint(resume);
      check_identity(*ck, id);
      restore_checkpoint(*ck, ps.p, *S);
    }

    std::unique_ptr<CsvWriter> csvw;
    if (!csv.empty()) {
      if (ck) prepare_resumed_csv(csv, *S);
      csvw = std::make_unique<CsvWriter>(csv, ck.has_value());
      fan.list.push_back(csvw.get());
    }
    std::unique_ptr<NetcdfWriter> ncw;
    if (!netcdf.empty()) {
      NetcdfRun r;
      r.path = netcdf;
      r.params = &ps;
      r.seed = seed;
      r.param_file = path;
      r.command_line.assign(argv, argv + argc);
      r.overrides = ov;
      r.start_time = utc_now();
      r.fields_every = fields_every;
      r.fields_deflate = fields_deflate;
      r.resume = ck.has_value();
      r.resumed_from = resume;
      if (!checkpoint.empty()) r.sync_every = checkpoint_every;
      ncw = std::make_unique<NetcdfWriter>(std::move(r));
      fan.list.push_back(ncw.get());
    }
    std::unique_ptr<Progress> progress;
    if (progress_wanted(STDERR_FILENO, quiet)) {
      progress = std::make_unique<Progress>(stderr, terminal_width(STDERR_FILENO));
      fan.list.push_back(progress.get());
    }
    std::unique_ptr<CheckpointWriter> ckw;
    if (!checkpoint.empty()) {
      ckw = std::make_unique<CheckpointWriter>(checkpoint, checkpoint_every, id, sections);
      fan.list.push_back(ckw.get());
    }
    std::unique_ptr<ManifestWriter> manifest;
    if (!csv.empty()) {
      ManifestRun m;
      m.command_line.assign(argv, argv + argc);
      m.param_file = path;
      m.params = &ps;
      m.overrides = ov;
      m.seed = seed;
      m.csv = csv;
      if (ck) {
        m.resumed_from = resume;
        m.resumed_step = ck->step;
      }
      m.start_time = utc_now();
      manifest = std::make_unique<ManifestWriter>(m);
      manifest->write_start();
      fan.list.push_back(manifest.get());
    }
    // Ends the run after the step of --stop-after, or after the step under
    // way when a signal comes or the window is closed.
    Cancel cancel;
    if (stop_after) cancel.after = *stop_after;
    fan.list.push_back(&cancel);

    RunEnd end;
    bool done = false;
    if (ck) {
      fan.on_setup(*S);
      restore_sections(*ck, sections);
      if (progress) progress->begin(S->step);
      if (S->Nsort > S->Nsortmax) {
        // The run this continues had already ended there.
        end.kind = EndKind::OutputLimit;
        end.step = S->step;
        fan.on_end(*S, end);
        done = true;
      }
    } else {
      apply_seed(S->rs, seed);
      try {
        setup(*S, ps.p, &fan);
      } catch (const Stop& e) {
        end.kind = EndKind::Stopped;
        end.reason = "at set-up: " + std::string(e.what());
        fan.on_end(*S, end);
        print_stop("run stopped at set-up: " + std::string(e.what()));
        if (windows) display::show_stop("run stopped at set-up: " + std::string(e.what()), gui);
        return kExitStopped;
      }
    }
    if (!done && stop_after && S->step >= *stop_after) {
      end.kind = EndKind::Interrupted;
      end.step = S->step;
      fan.on_end(*S, end);
      done = true;
    }
    if (!done) {
      // A run started from the parameter form writes the same CSV file.
      gui.param_file = path;
      gui.overrides = ov;
      gui.seed = seed;
      gui.csv = csv;
      gui.program = argv[0];
      gui.threads = threads_from_environment();
      catch_signals(&cancel.flag);
      try {
        end = windows ? display::run_windows(*S, fan, pictures, &cancel.flag, gui) : run(*S, &fan, &cancel.flag);
      } catch (...) {
        release_signals();
        throw;
      }
      release_signals();
    }
    if (end.kind == EndKind::Stopped) {
      print_stop(describe(end));
      return kExitStopped;
    }
    if (!quiet) {
      std::fprintf(stderr, "%s\n", describe(end).c_str());
      if (end.kind == EndKind::Interrupted && ckw && ckw->last_written() == end.step)
        std::fprintf(stderr, "checkpoint of step %d in %s; continue with --resume %s\n", end.step, checkpoint.c_str(),
                     checkpoint.c_str());
      if (moview && !moview->written().empty() && moview->written() != movie)
        std::fprintf(stderr, "the movie covers part of the run only: written as %s\n", moview->written().c_str());
    }
    if (end.kind == EndKind::Interrupted && caught_signal() != 0) return 128 + caught_signal();
    return 0;
  } catch (const Stop& e) {
    print_stop(e.what());
    return kExitStopped;
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitRefused;
  } catch (const OutputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitOutputFault;
  } catch (const std::bad_alloc&) {
    // What the memory checks before the run could not foresee.
    std::fprintf(stderr, "plasmosim: %s: the run needs more memory than this machine gives it\n", path.c_str());
    return kExitRefused;
  }
}
