// The display layer of plasmosim, which links no windowing library: a run
// that would open windows hands the process over to the desktop program
// beside it (plasmosim-desktop, built with Qt); without one, every run goes
// without a screen.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/gui.h"

namespace plasmosim::display {

namespace {

constexpr const char* kDesktopProgram = "plasmosim-desktop";

// What the desktop program itself tries to open a screen with.
bool display_named() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// The folder of this program's own file (not of argv[0], which a shell on
// PATH or a symbolic link may name differently), with its trailing "/".
std::string own_folder() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) return {};
  self.resize(static_cast<size_t>(n));
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

}  // namespace

void start_desktop(char** argv) {
  if (!display_named()) return;
  const std::string folder = own_folder();
  if (folder.empty()) return;
  const std::string desktop = folder + kDesktopProgram;
  struct stat d {
  }, self{};
  if (::stat(desktop.c_str(), &d) != 0 || !S_ISREG(d.st_mode)) return;  // none beside: no windows
  // A desktop program that is this very file (a link to it) would start it
  // again for ever.
  if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == d.st_dev && self.st_ino == d.st_ino) return;
  std::fflush(nullptr);
  ::execv(desktop.c_str(), argv);
  std::fprintf(stderr, "plasmosim: note: %s cannot be started (%s); running without windows\n", desktop.c_str(),
               std::strerror(errno));
}

bool open_screen(int&, char**) { return false; }

RunEnd run_windows(Session& run, const GuiOptions&) { return run.run(); }

void show_stop(const std::string&, const GuiOptions&) {}

}  // namespace plasmosim::display
