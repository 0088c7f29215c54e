// The display of a run.  Two builds of it, one for each program:
//
// - plasmosim-desktop (gui_qt.cpp, Qt 6): one main window holding the seven
//   windows of the run as sub-windows, the model running in a worker thread.
// - plasmosim (launch.cpp, no Qt): a run that would open windows is handed
//   over to plasmosim-desktop beside it (`start_desktop`); otherwise
//   `open_screen` always says no and the run goes without windows.
#pragma once
#include <atomic>
#include <string>

#include "model/params.h"
#include "pictures/pictures.h"
#include "run/session.h"

namespace plasmosim::display {

struct GuiOptions {
  // Close the windows by themselves when the run ends (for scripted use); a
  // stop notice is then shown for a few seconds only.
  bool exit_at_end = false;
  // When the run ends and its last pictures are on the screen: save a
  // screenshot of the whole screen to this PNG file and list each window's
  // title and place on standard output.
  std::string screenshot;
  // What a run started from the parameter form needs: the parameter file
  // shown first, the --set values (shown as typed into the form), its seed,
  // and the CSV file each new run writes (with its manifest; none when
  // empty).
  std::string param_file;
  Overrides overrides;
  uint64_t seed = 0;
  std::string csv;
  std::string program;  // the program's name, for the command line a manifest gives
  int threads = 0;      // the lattice workers of a run (0: the model's choice)
  // Actions to carry out once the windows are up, one a line (for
  // demonstrations and tests): open FILE, set NAME VALUE, seed N, show NAME,
  // run, wait, save FILE, tile, places, quit.
  std::string script;
};

// Call before the run does anything another process would repeat or see
// (no file read or made, nothing written), and only for a run that may open
// windows (not --headless, not a subcommand).  In plasmosim: when a display
// is named (QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY set) and
// plasmosim-desktop lies in the folder of this program's own file, replaces
// this process with it, passing `argv` as it is, and does not return; it
// returns when there is none (or, with a note, when it cannot be started).
// In plasmosim-desktop: returns at once, so the desktop never starts itself.
void start_desktop(char** argv);

// Opens the screen: true when a display is available (DISPLAY or
// WAYLAND_DISPLAY set) and the windowing system can be reached.  Call once,
// before the run is set up; false means the run goes without windows.
bool open_screen(int& argc, char** argv);

// Shows the windows, with the parameter form, and runs the rest of `run`
// (started, not ended, drawing pictures) in a worker thread until it ends
// and, unless `exit_at_end`, the main window is closed.  Closing it earlier
// ends the run after the step under way (Interrupted), as the run's cancel
// flag does (a signal).  A stop is shown in a message box before returning.
// The run's observers receive every event (in the worker thread).  An error
// thrown by an observer is rethrown here.
RunEnd run_windows(Session& run, const GuiOptions& opt);

// Shows the stop notice and the reason in a message box (a stop before the
// windows open, at set-up); nothing when the screen is not open.
void show_stop(const std::string& reason, const GuiOptions& opt);

}  // namespace plasmosim::display
