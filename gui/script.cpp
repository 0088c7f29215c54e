// The script of --gui-script: actions carried out once the windows are up,
// one a line (open FILE, set NAME VALUE, seed N, show NAME, run, wait, save
// FILE, tile, places, quit).
#include <QAction>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "gui/main_window.h"

namespace plasmosim::display {

// One action of the script; "wait" waits for the run under way to end.
void MainWindow::next_action() {
  if (script_at_ >= script_.size()) {
    if (opt_.exit_at_end) close();
    return;
  }
  std::istringstream in(script_[script_at_]);
  std::string act, a, b;
  in >> act >> a;
  std::getline(in >> std::ws, b);
  if (act == "wait" && !done_) {
    QTimer::singleShot(50, this, [this] { next_action(); });
    return;
  }
  ++script_at_;
  if (act == "open") {
    open_params(a);
  } else if (act == "set") {
    if (!panel_->type_value(a, b)) std::fprintf(stderr, "plasmosim: script: the form has no field %s\n", a.c_str());
  } else if (act == "seed") {
    panel_->type_seed(a);
  } else if (act == "show") {
    const std::optional<std::string> m = panel_->mark_of(a);
    std::printf("%s: %s\n", a.c_str(), !m ? "no such field in the form" : m->empty() ? "accepted" : m->c_str());
    std::fflush(stdout);
  } else if (act == "run") {
    new_run_->trigger();
  } else if (act == "save") {
    save_params_to(a);
  } else if (act == "tile" || act == "places") {
    arrange(act == "tile");
  } else if (act == "quit") {
    close();
    return;
  } else if (act != "wait") {
    std::fprintf(stderr, "plasmosim: script: unknown action %s\n", act.c_str());
  }
  QTimer::singleShot(0, this, [this] { next_action(); });
}

}  // namespace plasmosim::display
