// The main window of the desktop program (internal to the desktop build of
// the display): the frame with the seven sub-windows and their canvases, the
// parameter form, the menus and the run controls.  Its members are defined
// in main_window.cpp, handover.cpp (the run in the worker thread),
// script.cpp (--gui-script) and recording.cpp (the movie).
#pragma once
#include <QImage>
#include <QMainWindow>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/gui.h"
#include "gui/handover.h"
#include "gui/param_panel.h"

class QAction;
class QCloseEvent;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QScrollArea;
class QSlider;

namespace plasmosim::display {

// One window's canvas, shown 1:1.
class CanvasView : public QWidget {
 public:
  explicit CanvasView(QWidget* parent = nullptr) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

  void set_image(const WindowImage& w) {
    if (img_.width() != w.width || img_.height() != w.height) {
      img_ = QImage(w.width, w.height, QImage::Format_RGBX8888);
      setFixedSize(w.width, w.height);
    }
    for (int y = 0; y < w.height; ++y) {
      uchar* line = img_.scanLine(y);
      const uint32_t* src = w.pixels.data() + static_cast<size_t>(y) * w.width;
      for (int x = 0; x < w.width; ++x) {
        line[4 * x] = static_cast<uchar>(src[x] & 0xFF);
        line[4 * x + 1] = static_cast<uchar>((src[x] >> 8) & 0xFF);
        line[4 * x + 2] = static_cast<uchar>((src[x] >> 16) & 0xFF);
        line[4 * x + 3] = 0xFF;
      }
    }
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(0, 0, img_);
  }

 private:
  QImage img_;
};

class MainWindow : public QMainWindow {
 public:
  MainWindow(const GuiOptions& opt, std::atomic<bool>* cancel);
  void build(const Pictures& pictures, const std::vector<WindowImage>& images);
  void start(Session& run);
  void stop_worker();

  // How the last run ended.
  RunEnd last_end() const { return sh_->end; }
  std::exception_ptr last_error() const { return sh_->error; }

  void prepare();
  void finished();
  static void show_stop_box(QWidget* parent, const std::string& reason, bool auto_close);

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void tell(const std::string& what);
  void open_params(const std::string& path);
  void save_params_to(const std::string& path);
  void add_recent(const std::string& path);
  void fill_recent();
  void run_from_panel();
  void arrange(bool tiled);
  void next_action();
  void refresh(bool force = false);
  void toggle_run();
  void single_step();
  void set_speed(int v);
  void record_movie();
  void stop_recording();
  void movie_fault();
  void save_pictures();
  void take_screenshot();

  std::unique_ptr<Shared> sh_ = std::make_unique<Shared>();
  GuiOptions opt_;
  std::atomic<bool>* cancel_;
  std::thread worker_;
  int gen_ = 0;
  bool panel_run_ = false;
  std::unique_ptr<Session> box_;  // a run started from the parameter form
  std::unique_ptr<Bridge> bridge_;
  ParamPanel* panel_ = nullptr;
  QMenu* recent_ = nullptr;
  QAction* new_run_ = nullptr;
  QAction* tiled_action_ = nullptr;
  QAction* places_action_ = nullptr;
  bool tiled_ = false;
  std::vector<std::string> script_;
  size_t script_at_ = 0;
  bool scripted_ = false;
  QMdiArea* mdi_ = nullptr;
  std::map<int, QScrollArea*> scrolls_;  // the canvases shown in a scrolled view
  QAction* run_ = nullptr;
  QAction* step_ = nullptr;
  QAction* record_ = nullptr;
  QAction* stop_record_ = nullptr;
  const Pictures* pictures_ = nullptr;
  QSlider* speed_ = nullptr;
  QLabel* speed_label_ = nullptr;
  QLabel* step_label_ = nullptr;
  QLabel* state_label_ = nullptr;
  QTimer timer_;
  std::map<int, CanvasView*> views_;
  std::vector<std::pair<int, QMdiSubWindow*>> subs_;
  std::vector<WindowImage> shown_;
  uint64_t seq_ = 0;
  int32_t step_now_ = 0;
  bool done_ = false, closing_ = false;
};

}  // namespace plasmosim::display
