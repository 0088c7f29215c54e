// The desktop program with Qt 6 Widgets.
//
// The functions of gui.h for plasmosim-desktop: the application, the main
// window (main_window.h) and its run.
#include "gui/gui.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "gui/main_window.h"

namespace plasmosim::display {

namespace {

// The application lives from `open_screen` to the end of the windows.  It
// is deleted there and never by a destructor at exit: when the display goes
// away the windowing layer ends the program from inside the event loop, with
// the windows still open.
int g_argc = 0;
std::vector<std::string> g_args;
std::vector<char*> g_argv;
QApplication* g_app = nullptr;

void close_app() {
  delete g_app;
  g_app = nullptr;
}

}  // namespace

void start_desktop(char**) {}  // this is the desktop program

bool open_screen(int& argc, char** argv) {
  if (g_app) return true;
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  const bool chosen = qpa && *qpa;
  if (!chosen) {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const bool hx = x && *x, hw = w && *w;
    if (!hx && !hw) return false;
    // Try the display's own platform; when it cannot be reached Qt falls
    // back to the off-screen one, which means no windows.
    std::string list;
    if (hw) list += "wayland;";
    if (hx) list += "xcb;";
    list += "offscreen";
    ::setenv("QT_QPA_PLATFORM", list.c_str(), 1);
  }
  g_args.assign(argv, argv + argc);
  g_argv.clear();
  for (auto& a : g_args) g_argv.push_back(a.data());
  g_argv.push_back(nullptr);
  g_argc = argc;
  g_app = new QApplication(g_argc, g_argv.data());
  const QString name = QGuiApplication::platformName();
  if (name == "offscreen" || name == "minimal" || name.isEmpty()) {
    close_app();
    if (!chosen) {
      ::unsetenv("QT_QPA_PLATFORM");
      std::fprintf(stderr, "plasmosim: the display cannot be opened; running without windows\n");
    }
    return false;
  }
  return true;
}

RunEnd run_windows(Session& run, const GuiOptions& opt) {
  if (!g_app) return run.run();
  auto win = std::make_unique<MainWindow>(opt, &run.cancel_flag());
  const Pictures& pictures = *run.pictures();
  win->build(pictures, pictures.graphics().snapshot());
  win->show();
  win->start(run);
  win->prepare();
  g_app->exec();
  // Quit from the menu or the window system while the run goes on.
  win->stop_worker();
  RunEnd end = win->last_end();
  const std::exception_ptr error = win->last_error();
  win.reset();
  close_app();
  if (error) std::rethrow_exception(error);
  return end;
}

void show_stop(const std::string& reason, const GuiOptions& opt) {
  if (!g_app) return;
  MainWindow::show_stop_box(nullptr, reason, opt.exit_at_end);
  close_app();
}

}  // namespace plasmosim::display
