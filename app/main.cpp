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
#include <optional>
#include <sstream>
#include <vector>

#include "app/standard_output.h"
#include "app/sweep_cli.h"
#include "app/threads.h"
#include "app/whole_number.h"
#include "gui/gui.h"
#include "io/checkpoint.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "model/version.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "params/reader.h"
#include "params/schema.h"
#include "pictures/font.h"
#include "pictures/movie.h"
#include "pictures/pictures.h"
#include "run/media.h"
#include "run/progress.h"
#include "run/session.h"
#include "run/signals.h"
#include "sim/sim.h"

using namespace plasmosim;

namespace {

void print_stop(const std::string& reason) { std::fprintf(stderr, "%s\n%s\n", kStopNotice, reason.c_str()); }

// Which file a run reads: the argument when given, else the file the
// environment variable FORT12 names, else fort.12 in the working folder (the
// program's default; the library only ever takes a path).
std::string param_file_name(const std::optional<std::string>& arg) {
  // An empty argument, like an empty FORT12, counts as not given and lets the next choice through.
  // getenv returns null for a missing name, hence the pointer test before *env.
  if (arg && !arg->empty()) return *arg;
  if (const char* env = std::getenv("FORT12"); env && *env) return env;
  return "fort.12";
}

// NAME=VALUE texts of --set into overrides; InputError for one without "=".
Overrides parse_sets(const std::vector<std::string>& sets) {
  Overrides ov;
  for (const auto& s : sets) {
    const auto eq = s.find('=');
    // The first "=" parts name from value, so A=b=c gives the name A and the value b=c. A text
    // that starts with "=" has no name and is refused, while NAME= passes here with an empty
    // value.
    if (eq == std::string::npos || eq == 0)
      throw InputError("--set " + s + ": expected NAME=VALUE, e.g. --set Npas=100");
    ov.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return ov;
}

// The replicate number: 0 .. 2^64 - 1, decimal.
uint64_t parse_seed(const std::string& t) {
  uint64_t v = 0;
  // from_chars stops at the first character that is no digit, so comparing r.ptr with the end
  // refuses 12x, which would otherwise count as 12. r.ec reports 18446744073709551616, one past
  // the largest value, as out of range.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || t[0] == '+' || t[0] == '-')
    throw InputError("--seed " + t + ": expected a whole number from 0 to 18446744073709551615");
  return v;
}

// Compares the coefficients of glucose (field Nclas + 1) and lactate (field Nclas + 2) with the
// bound; with Nclas = 2 these are Dif3 and Dif4. A value equal to the bound passes, and a larger
// one gives a warning but stops nothing. The caller picks the stream: run_check puts the warning
// among its results, a run sends it to standard error.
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
    // InputError means that the file or an override cannot be used, Stop that a check of the model
    // refuses the values; the two give different exit statuses.
    ps = read_params_file(path, ov);
    check_memory(ps);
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
  // The overrides may be what makes the file usable, so a file that fails without them is no error
  // here: plain stays empty and the listing leaves out the file's own value.
  if (!ov.empty()) {
    try {
      ParamSet file_only = read_params_file(path);
      check_memory(file_only);
      plain = std::move(file_only);
    } catch (const std::exception&) {}
  }
  std::printf("parameter file: %s\n", path.c_str());
  std::printf("%5s  %-9s %s\n", "line", "name", "value");
  for (size_t k = 0; k < ps.entries.size(); ++k) {
    const ParamEntry& e = ps.entries[k];
    std::string v = entry_value_text(e);
    // The two reads are matched by position and then by name, so a value is shown as the file's
    // own only where both lists hold the same parameter at k.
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
  // Hands the listing on before set-up starts. A write that fails here leaves the error mark on
  // stdout, which close_standard_output tests once run_check has returned.
  std::fflush(stdout);
  warn_stability(ps, stdout);

  // The set-up is carried out, not estimated: the counts printed below are read from the State it
  // leaves. The seed goes in first, so that whatever setup draws from S->rs belongs to the
  // replicate asked for.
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
    // An InputError even from this lenient read ends the command before OUT is touched.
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
    // OUT is in place by now, so this second read, with the checks a run makes, can add a note but
    // not change the status: values that a run would refuse still give 0.
    check_memory(read_params_file(in));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plasmosim: note: a run would not start from these values: %s\n", e.what());
  }
  return 0;
}

}  // namespace

// Only a std::bad_alloc of the command line's set-up, before the try below,
// can leave main; nothing has been written then.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  // A file that reaches the size limit (ulimit -f) fails its write with
  // EFBIG, an output fault like a full disk, instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"plasmosim: an individual-based simulator of a malaria-infected erythrocyte culture"};
  app.set_version_flag("--version", std::string("plasmosim ") + kVersion);
  std::optional<std::string> param;
  bool headless = false, quiet = false;
  std::string csv, checkpoint, resume;
  std::vector<std::string> sets;
  // Kept as text so that parse_seed decides what counts as a seed. The options of check write to
  // this variable and to sets as well, so one parsing step below serves both commands.
  std::string seed_text = "0";
  uint64_t seed = 0;
  int32_t checkpoint_every = 0;
  // Optional because 0 is a step one can ask for: an end after step 0 has to differ from no
  // --stop-after.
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
  // Each --set takes one text. A vector option would otherwise go on collecting, and --set
  // Npas=100 fort.12 would take the file name as a second override instead of as PARAMFILE.
  app.add_option("--set", sets, "override a parameter of the file: NAME=VALUE (repeatable), e.g. --set Npas=100")
      ->allow_extra_args(false);
  app.add_option("--seed", seed_text,
                 "replicate: 0 (default) is the model's run, any other N starts every random stream apart");
  app.add_option("--checkpoint", checkpoint, "write the run's whole state to FILE (see --checkpoint-every)");
  app.add_option("--checkpoint-every", checkpoint_every, "write the checkpoint every N steps")
      ->transform(positive_number<int32_t>());
  app.add_option("--resume", resume, "continue the run saved in FILE (same parameter file and options)");
  app.add_option("--stop-after", stop_after, "end the run after step N, as if interrupted")
      ->transform(non_negative_number<int32_t>());
  app.add_option("--netcdf", netcdf, "write the run to FILE, a NetCDF-4 file (grows as FILE.part until the run ends)");
  app.add_option("--fields-every", fields_every, "with --netcdf: the lattice fields too, every N steps")
      ->transform(positive_number<int32_t>());
  // The option itself is kept because its value cannot tell whether it was given: typing 1 gives
  // the same number as the default. The test of count() below needs that difference.
  auto* deflate_opt =
      app.add_option("--fields-deflate", fields_deflate,
                     "with --fields-every: deflate level of the lattice fields (default 1: the counts compressed, "
                     "glucose and lactate stored as they are; 2-9: all compressed; 0: all stored as they are)")
          ->transform(whole_number(0, 9, "0 to 9"));
  app.add_option("--movie", movie, "record a movie of the run to FILE: .mp4 (H.264), .webm (VP9) or .gif");
  app.add_option("--movie-every", movie_every, "with --movie: a frame every N steps (default 1)")
      ->transform(positive_number<int>());
  app.add_option("--movie-window", movie_window, "with --movie: what it shows: 7, 8, 51, 52 or frame (default: frame)");
  app.add_option("--fps", fps, "with --movie: frames a second (default 10)")
      ->transform(whole_number(1, 1000, "1 to 1000"));
  app.add_option("--frames", frames,
                 "write the seven pictures and the whole frame as PNG files into DIR (created if missing)");
  app.add_option("--every", every,
                 "with --frames: write every N steps (default 1; 0: only the last step, always written)")
      ->transform(non_negative_number<int>());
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
    // --help and --version write to standard output.
    std::ostringstream out;
    // CLI11 throws for --help and --version too; exit then returns 0 and puts their text in out,
    // while the message of a real mistake goes to standard error. Collecting the text first lets a
    // failed write turn 0 into the output-fault status. A mistake ends with 2, whatever number
    // CLI11 has for it.
    const int rc = app.exit(e, out);
    put_standard_output(out.str());
    return rc == 0 ? close_standard_output(0) : 2;
  }
  // sweep, convert, schema and docs branch off before --seed and --set are parsed. sweep gets
  // argv[0] because the Slurm script it can write has to name this program.
  if (sweep_cmd->chosen()) {
    sweep_cmd->argv0 = argv[0];
    return sweep_cmd->run();
  }
  if (*convert) return run_convert(convert_in, convert_out);
  if (*schema) {
    put_standard_output(param_schema_json());
    return close_standard_output(0);
  }
  if (*docs) {
    put_standard_output(param_docs_markdown());
    return close_standard_output(0);
  }

  Overrides ov;
  try {
    seed = parse_seed(seed_text);
    ov = parse_sets(sets);
  } catch (const InputError& e) {
    std::fprintf(stderr, "plasmosim: %s\n", e.what());
    return kExitRefused;
  }
  // run_check prints as it goes; close_standard_output replaces its 0 if some of that could not be
  // written, and leaves the status of a refusal as it is.
  if (*check) return close_standard_output(run_check(param_file_name(check_param), ov, seed));

  // Options that need one another are tested before the desktop program can take over and before
  // the parameter file is read, so a mistake in them is refused with no output begun.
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
      // The returned format is dropped: the call is there so that a file name it rejects is
      // refused now and not in the middle of a run. movie_opt is filled once both calls have
      // passed; without --movie it keeps its defaults.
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
    // From here on failures travel as exceptions to the catch at the end of main, which turns them
    // into a message and a status. The memory check comes before the Session is built from these
    // values.
    ParamSet ps = read_params_file(path, ov);
    check_memory(ps);
    warn_stability(ps, stderr);

    // The pictures: on the screen when a display can be opened, and as PNG
    // files with --frames.
    const bool windows = !headless && display::open_screen(argc, argv);
    if (!windows && !gui.script.empty())
      std::fprintf(stderr, "plasmosim: note: --gui-script %s is not carried out: the run has no windows\n",
                   gui.script.c_str());
    if (windows || !frames.empty() || !movie.empty())
      if (const std::string note = display::missing_fonts_note(); !note.empty())
        std::fprintf(stderr, "plasmosim: note: %s\n", note.c_str());
    // Declared before the Session, which gets the bare pointer through o.progress: locals are
    // destroyed in reverse order, so the Progress outlives its user. The pointer stays null when
    // no progress is wanted.
    std::unique_ptr<Progress> progress;
    if (progress_wanted(STDERR_FILENO, quiet))
      progress = std::make_unique<Progress>(stderr, terminal_width(STDERR_FILENO));

    SessionOptions o;
    o.seed = seed;
    o.threads = threads_from_environment();
    o.resume = resume;
    o.pictures = windows;
    o.frames = frames;
    o.frames_every = every;
    o.movie = movie_opt;
    o.csv = csv;
    o.netcdf = netcdf;
    o.fields_every = fields_every;
    o.fields_deflate = fields_deflate;
    o.checkpoint = checkpoint;
    o.checkpoint_every = checkpoint_every;
    if (stop_after) o.stop_after = *stop_after;
    o.progress = progress.get();
    o.param_file = path;
    o.command_line.assign(argv, argv + argc);
    o.overrides = ov;
    // o is moved away here, so the code below reads main's own variables, such as csv and
    // checkpoint, and not the options.
    Session run(ps, std::move(o), media_outputs());
    run.start();
    // start() can already end the run. A stop at that point is reported at once, in a window too
    // if there are any; a run ended in another way skips the run loop and goes on to the closing
    // lines.
    if (run.ended() && run.end().kind == EndKind::Stopped) {
      // At set-up.
      const std::string what = "run stopped " + run.end().reason;
      print_stop(what);
      if (windows) display::show_stop(what, gui);
      return kExitStopped;
    }
    RunEnd end;
    if (run.ended()) {
      end = run.end();
    } else {
      // A run started from the parameter form writes the same CSV file.
      gui.param_file = path;
      gui.overrides = ov;
      gui.seed = seed;
      gui.csv = csv;
      gui.program = argv[0];
      gui.threads = threads_from_environment();
      // Ends the run after the step of --stop-after, or after the step
      // under way when a signal comes or the window is closed.
      catch_signals(&run.cancel_flag());
      // The signals are released on both ways out, because catch_signals was given the address of
      // a flag that belongs to run, and run is gone once the outer try block is left. The bare
      // throw passes the failure on with its type kept.
      try {
        end = windows ? display::run_windows(run, gui) : run.run();
      } catch (...) {
        release_signals();
        throw;
      }
      release_signals();
    }
    // A stop is told even under --quiet, which silences the closing lines below but not the reason
    // of a failed run.
    if (end.kind == EndKind::Stopped) {
      print_stop(describe(end));
      return kExitStopped;
    }
    if (!quiet) {
      std::fprintf(stderr, "%s\n", describe(end).c_str());
      // Null without a checkpoint to write. The hint to resume is printed only if the last
      // checkpoint is of the step the run ended at; an older one would continue from an earlier
      // step than the line names.
      const CheckpointWriter* ckw = run.checkpoint_writer();
      const display::MovieWriter* moview = run.movie();
      if (end.kind == EndKind::Interrupted && ckw && ckw->last_written() == end.step)
        std::fprintf(stderr, "checkpoint of step %d in %s; continue with --resume %s\n", end.step, checkpoint.c_str(),
                     checkpoint.c_str());
      if (moview && !moview->written().empty() && moview->written() != movie)
        std::fprintf(stderr, "the movie covers part of the run only: written as %s\n", moview->written().c_str());
    }
    // A run ended by a signal gives the shell's usual status, 128 plus the signal's number: 130
    // for SIGINT, which is 2. An interruption without a signal, as --stop-after makes, was asked
    // for and gives 0.
    if (end.kind == EndKind::Interrupted && caught_signal() != 0) return 128 + caught_signal();
    return 0;
  } catch (const std::exception&) {
    // A std::bad_alloc: what the memory checks before the run could not
    // foresee.
    const Failure f = failure_of(std::current_exception(), "plasmosim",
                                 path + ": the run needs more memory than this machine gives it");
    std::fprintf(stderr, "%s\n", f.text.c_str());
    return f.status;
  }
}
