// Builds without Qt: no windows, every run goes without a screen.
#include "gui/gui.h"

namespace plasmosim::display {

bool open_screen(int&, char**) { return false; }

RunEnd run_windows(Session& run, const GuiOptions&) { return run.run(); }

void show_stop(const std::string&, const GuiOptions&) {}

}  // namespace plasmosim::display
