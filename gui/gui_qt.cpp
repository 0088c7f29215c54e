// The desktop program with Qt 6 Widgets.
//
// The model runs in a worker thread and draws into the canvases of
// `Pictures`; at the screen's pace (a timer in the window) the worker is
// asked for a copy of the canvases, which the window then shows 1:1.  So
// drawing on the screen costs the run one copy of the pictures per screen
// refresh, not per step.
#include "gui/gui.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScreen>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/errors.h"
#include "pictures/frames.h"
#include "pictures/movie.h"
#include "pictures/png.h"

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

// Delay after each step for the positions of the speed control, from the
// slowest (0) to full speed (10).
constexpr int kDelays[] = {1000, 500, 250, 120, 60, 30, 15, 8, 4, 2, 0};

// What the worker and the window share.
struct Shared {
  // The latest copy of the pictures.
  std::mutex mu;
  std::vector<WindowImage> images;
  int32_t step = -1;
  uint64_t seq = 0;
  std::atomic<bool> want{true};  // the window asks for a fresh copy

  // Run control.
  std::mutex cmu;
  std::condition_variable cv;
  bool paused = false;
  int steps = 0;  // single steps granted while paused
  int delay_ms = 0;
  bool quit = false;

  // How the run ended.
  RunEnd end;
  std::exception_ptr error;

  // The movie being recorded (File > Record movie...): made and finished in
  // the window's thread, fed a frame after every step in the worker's.
  std::mutex rmu;
  std::unique_ptr<MovieWriter> movie;
  std::string movie_note;  // a fault of the recording, for the window to show
};

// Sits after the run's observers in the worker thread: hands copies of the
// pictures to the window and applies pause, single step, speed and quit.
struct Bridge : Observer {
  Observer& inner;
  const Pictures& pictures;
  Shared& sh;
  std::atomic<bool>* cancel;

  Bridge(Observer& o, const Pictures& p, Shared& s, std::atomic<bool>* c) : inner(o), pictures(p), sh(s), cancel(c) {}

  void publish() {
    std::vector<WindowImage> im = pictures.graphics().snapshot();
    std::lock_guard<std::mutex> lk(sh.mu);
    sh.images = std::move(im);
    sh.step = pictures.last_step();
    ++sh.seq;
  }

  void on_setup(const State& S) override { inner.on_setup(S); }
  void on_start(const State& S) override { inner.on_start(S); }

  void on_step(const State& S, int32_t s) override {
    inner.on_step(S, s);
    {
      std::lock_guard<std::mutex> lk(sh.rmu);
      if (sh.movie) {
        try {
          sh.movie->add_frame();
        } catch (const std::exception& e) {
          sh.movie_note = e.what();
          sh.movie.reset();
        }
      }
    }
    if (sh.want.exchange(false)) publish();
    std::unique_lock<std::mutex> lk(sh.cmu);
    if (sh.delay_ms > 0 && !sh.quit) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sh.delay_ms);
      sh.cv.wait_until(lk, until, [&] { return sh.quit || sh.delay_ms == 0; });
    }
    if (sh.paused && sh.steps == 0 && !sh.quit) {
      // The screen shows the step the run stands at.
      lk.unlock();
      publish();
      lk.lock();
      sh.cv.wait(lk, [&] { return !sh.paused || sh.steps > 0 || sh.quit; });
    }
    if (sh.steps > 0) --sh.steps;
    if (sh.quit && cancel) *cancel = true;
  }

  void on_end(const State& S, const RunEnd& e) override {
    inner.on_end(S, e);
    {
      std::lock_guard<std::mutex> lk(sh.rmu);
      if (sh.movie) {
        try {
          sh.movie->finish();
        } catch (const std::exception& ex) {
          sh.movie_note = ex.what();
        }
        sh.movie.reset();
      }
    }
    publish();
  }
};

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

// A sub-window stays for the whole run: closing it is refused.
class SubWindow : public QMdiSubWindow {
 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

class MainWindow : public QMainWindow {
 public:
  MainWindow(Shared& sh, const GuiOptions& opt) : sh_(sh), opt_(opt) {
    setWindowTitle("plasmosim");

    // The frame: 770 x 570 pixels holding the seven windows.
    mdi_ = new QMdiArea(this);
    mdi_->setFrameShape(QFrame::NoFrame);
    mdi_->setFixedSize(kFrameWidth, kFrameHeight);
    mdi_->setBackground(QColor(0x40, 0x40, 0x40));
    setCentralWidget(mdi_);

    QMenu* file = menuBar()->addMenu("&File");
    QAction* save = file->addAction("&Save the seven pictures as PNG...");
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, this, [this] { save_pictures(); });
    record_ = file->addAction("&Record movie...");
    connect(record_, &QAction::triggered, this, [this] { record_movie(); });
    stop_record_ = file->addAction("S&top recording");
    stop_record_->setEnabled(false);
    connect(stop_record_, &QAction::triggered, this, [this] { stop_recording(); });
    file->addSeparator();
    QAction* quit = file->addAction("&Quit");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, [this] { close(); });

    QToolBar* bar = addToolBar("Run");
    bar->setMovable(false);
    run_ = bar->addAction("Pause");
    run_->setShortcut(Qt::Key_F5);
    run_->setToolTip("Run or pause the simulation (F5)");
    connect(run_, &QAction::triggered, this, [this] { toggle_run(); });
    step_ = bar->addAction("Step");
    step_->setShortcut(Qt::Key_F6);
    step_->setToolTip("Run one step while paused (F6)");
    step_->setEnabled(false);
    connect(step_, &QAction::triggered, this, [this] { single_step(); });
    bar->addSeparator();
    bar->addWidget(new QLabel(" Speed "));
    speed_ = new QSlider(Qt::Horizontal);
    speed_->setRange(0, 10);
    speed_->setValue(10);
    speed_->setFixedWidth(140);
    speed_->setToolTip("Steps per second, up to full speed");
    bar->addWidget(speed_);
    speed_label_ = new QLabel;
    speed_label_->setMinimumWidth(90);
    bar->addWidget(speed_label_);
    connect(speed_, &QSlider::valueChanged, this, [this](int v) { set_speed(v); });
    set_speed(10);

    step_label_ = new QLabel;
    state_label_ = new QLabel("running");
    statusBar()->addWidget(step_label_);
    statusBar()->addPermanentWidget(state_label_);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Redraw at the screen's pace, at most 30 times a second.
    int ms = 40;
    if (QScreen* s = QGuiApplication::primaryScreen())
      if (s->refreshRate() > 1) ms = std::clamp(static_cast<int>(1000 / s->refreshRate()), 33, 50);
    connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_.start(ms);
  }

  // Builds the sub-windows from the first pictures.
  void build(const Pictures& pictures, const std::vector<WindowImage>& images) {
    pictures_ = &pictures;
    for (const WindowImage& w : images) {
      auto* view = new CanvasView;
      view->set_image(w);
      auto* sub = new SubWindow;
      // A canvas larger than the frame (a lattice of more than 510 sites a
      // side) is shown 1:1 in a scrolled view that fits the frame from its
      // place: its pixels stay the model's, the window scrolls over them.
      const bool scrolled = w.width > kFrameWidth || w.height > kFrameHeight;
      if (scrolled) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(false);
        scroll->setWidget(view);
        sub->setWidget(scroll);
        scrolls_[w.channel] = scroll;
      } else {
        sub->setWidget(view);
      }
      sub->setWindowFlags(Qt::SubWindow | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
      mdi_->addSubWindow(sub);
      sub->setWindowTitle(QString::fromStdString(w.title));
      sub->setAttribute(Qt::WA_DeleteOnClose, false);
      sub->adjustSize();
      if (scrolled)
        sub->resize(std::max(160, std::min(sub->width(), kFrameWidth - w.x)),
                    std::max(160, std::min(sub->height(), kFrameHeight - w.y)));
      sub->move(w.x, w.y);
      sub->show();
      views_[w.channel] = view;
      subs_.push_back({w.channel, sub});
    }
    shown_ = images;
  }

  // The run has ended (called in the window's thread).
  void finished() {
    done_ = true;
    refresh(true);
    timer_.stop();
    run_->setEnabled(false);
    step_->setEnabled(false);
    speed_->setEnabled(false);
    movie_fault();
    record_->setEnabled(false);
    stop_record_->setEnabled(false);
    RunEnd end;
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lk(sh_.cmu);
      end = sh_.end;
      error = sh_.error;
    }
    if (error) {
      state_label_->setText("run failed");
      if (!opt_.exit_at_end && !closing_) {
        std::string msg = "the run failed";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          msg = e.what();
        } catch (...) {
        }
        QMessageBox::critical(this, "plasmosim", QString::fromStdString(msg));
      }
      qApp->quit();
      return;
    }
    state_label_->setText(QString::fromStdString(describe(end)));
    if (closing_ || end.kind == EndKind::Interrupted) {
      qApp->quit();
      return;
    }
    if (end.kind == EndKind::Stopped) {
      show_stop_box(this, end.reason.empty() ? describe(end) : describe(end), opt_.exit_at_end);
      qApp->quit();
      return;
    }
    if (!opt_.screenshot.empty()) {
      QTimer::singleShot(300, this, [this] {
        take_screenshot();
        if (opt_.exit_at_end) qApp->quit();
      });
    } else if (opt_.exit_at_end) {
      QTimer::singleShot(200, this, [] { qApp->quit(); });
    }
  }

  static void show_stop_box(QWidget* parent, const std::string& reason, bool auto_close) {
    QMessageBox box(QMessageBox::Critical, "plasmosim", kStopNotice, QMessageBox::Ok, parent);
    box.setInformativeText(QString::fromStdString(reason));
    if (auto_close) QTimer::singleShot(5000, &box, [&box] { box.accept(); });
    box.exec();
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (done_) {
      e->accept();
      qApp->quit();
      return;
    }
    // End the run after the step under way; the window goes when it has.
    e->ignore();
    closing_ = true;
    hide();
    {
      std::lock_guard<std::mutex> lk(sh_.cmu);
      sh_.quit = true;
    }
    sh_.cv.notify_all();
  }

 private:
  void refresh(bool force = false) {
    if (stop_record_->isEnabled()) movie_fault();
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lk(sh_.mu);
      if (sh_.seq != seq_) {
        seq_ = sh_.seq;
        shown_.swap(sh_.images);
        step_now_ = sh_.step;
        fresh = true;
      }
    }
    if (fresh) {
      for (const WindowImage& w : shown_) {
        auto it = views_.find(w.channel);
        if (it != views_.end()) it->second->set_image(w);
      }
      step_label_->setText(QString("Step %1    Hours %2").arg(step_now_).arg(static_cast<float>(step_now_ / 10.0), 0, 'f', 2));
      if (force) repaint();
    }
    sh_.want = true;
  }

  void toggle_run() {
    bool paused;
    {
      std::lock_guard<std::mutex> lk(sh_.cmu);
      sh_.paused = !sh_.paused;
      paused = sh_.paused;
    }
    sh_.cv.notify_all();
    run_->setText(paused ? "Run" : "Pause");
    step_->setEnabled(paused);
    state_label_->setText(paused ? "paused" : "running");
  }

  void single_step() {
    {
      std::lock_guard<std::mutex> lk(sh_.cmu);
      if (!sh_.paused) return;
      ++sh_.steps;
    }
    sh_.cv.notify_all();
  }

  void set_speed(int v) {
    const int d = kDelays[std::clamp(v, 0, 10)];
    {
      std::lock_guard<std::mutex> lk(sh_.cmu);
      sh_.delay_ms = d;
    }
    sh_.cv.notify_all();
    speed_label_->setText(d == 0 ? "full speed" : QString("%1 steps/s").arg(1000.0 / d, 0, 'g', 3));
  }

  // Records the whole frame after every step from now on, into a movie file
  // chosen here (.mp4, .webm or .gif).
  void record_movie() {
    if (!pictures_ || done_) return;
    const QString file = QFileDialog::getSaveFileName(this, "Record movie", QString(),
                                                      "Movies (*.mp4 *.webm *.gif)");
    if (file.isEmpty()) return;
    try {
      MovieOptions o;
      o.path = file.toStdString();
      auto m = std::make_unique<MovieWriter>(*pictures_, o);
      std::lock_guard<std::mutex> lk(sh_.rmu);
      sh_.movie = std::move(m);
    } catch (const std::exception& e) {
      QMessageBox::warning(this, "plasmosim", QString::fromStdString(e.what()));
      return;
    }
    record_->setEnabled(false);
    stop_record_->setEnabled(true);
    statusBar()->showMessage("recording " + file, 5000);
  }

  void stop_recording() {
    std::unique_ptr<MovieWriter> m;
    {
      std::lock_guard<std::mutex> lk(sh_.rmu);
      m = std::move(sh_.movie);
    }
    record_->setEnabled(!done_);
    stop_record_->setEnabled(false);
    if (!m) return;
    try {
      m->finish();
      statusBar()->showMessage(QString::fromStdString(m->path() + ": " + std::to_string(m->frames()) + " frames"), 5000);
    } catch (const std::exception& e) {
      QMessageBox::warning(this, "plasmosim", QString::fromStdString(e.what()));
    }
  }

  // A fault of the recording (the worker has dropped the movie).
  void movie_fault() {
    std::string note;
    {
      std::lock_guard<std::mutex> lk(sh_.rmu);
      note.swap(sh_.movie_note);
      if (!note.empty() || !sh_.movie) {
        record_->setEnabled(!done_);
        stop_record_->setEnabled(false);
      }
    }
    if (!note.empty()) QMessageBox::warning(this, "plasmosim", QString::fromStdString("recording stopped: " + note));
  }

  void save_pictures() {
    const QString dir = QFileDialog::getExistingDirectory(this, "Save the seven pictures as PNG");
    if (dir.isEmpty()) return;
    try {
      const std::string d = dir.toStdString();
      for (const WindowImage& w : shown_) write_png(frame_file(d, step_now_, w.channel), w.width, w.height, w.pixels);
      write_png(frame_file(d, step_now_, 0), kFrameWidth, kFrameHeight,
                compose_frame(shown_, kFrameWidth, kFrameHeight));
      statusBar()->showMessage(QString::fromStdString("pictures of step " + std::to_string(step_now_) + " saved in " + d),
                               5000);
    } catch (const std::exception& e) {
      QMessageBox::warning(this, "plasmosim", QString::fromStdString(e.what()));
    }
  }

  void take_screenshot() {
    repaint();
    QGuiApplication::sync();
    QScreen* s = screen();
    const QPixmap shot = s ? s->grabWindow(0) : QPixmap();
    if (shot.isNull() || !shot.save(QString::fromStdString(opt_.screenshot), "PNG"))
      std::fprintf(stderr, "plasmosim: %s: the screenshot could not be saved\n", opt_.screenshot.c_str());
    const QPoint fo = mdi_->viewport()->mapToGlobal(QPoint(0, 0));
    const QRect area(fo, mdi_->viewport()->size());
    std::printf("frame at %d,%d size %dx%d step %d\n", fo.x(), fo.y(), area.width(), area.height(), step_now_);
    for (const auto& [channel, sub] : subs_) {
      CanvasView* v = views_[channel];
      const QRect r(v->mapToGlobal(QPoint(0, 0)), v->size());
      QRect vis = r & area;
      if (auto it = scrolls_.find(channel); it != scrolls_.end()) {
        QWidget* port = it->second->viewport();
        vis &= QRect(port->mapToGlobal(QPoint(0, 0)), port->size());
      }
      std::printf("window %d \"%s\" canvas at %d,%d size %dx%d visible %d,%d size %dx%d\n", channel,
                  sub->windowTitle().toStdString().c_str(), r.x(), r.y(), r.width(), r.height(), vis.x(), vis.y(),
                  vis.width(), vis.height());
    }
    std::fflush(stdout);
  }

  Shared& sh_;
  GuiOptions opt_;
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

}  // namespace

bool gui_built() { return true; }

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

RunEnd run_windows(State& S, Observer& obs, const Pictures& pictures, std::atomic<bool>* cancel, const GuiOptions& opt) {
  if (!g_app) return run(S, &obs, cancel);
  Shared sh;
  auto win = std::make_unique<MainWindow>(sh, opt);
  win->build(pictures, pictures.graphics().snapshot());
  win->show();

  Bridge bridge(obs, pictures, sh, cancel);
  MainWindow* w = win.get();
  std::thread worker([&] {
    RunEnd end;
    std::exception_ptr err;
    try {
      end = run(S, &bridge, cancel);
    } catch (...) {
      err = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lk(sh.cmu);
      sh.end = end;
      sh.error = err;
    }
    QMetaObject::invokeMethod(w, [w] { w->finished(); }, Qt::QueuedConnection);
  });
  g_app->exec();
  {
    // Quit from the menu or the window system while the run goes on.
    std::lock_guard<std::mutex> lk(sh.cmu);
    sh.quit = true;
  }
  sh.cv.notify_all();
  worker.join();
  win.reset();
  close_app();
  if (sh.error) std::rethrow_exception(sh.error);
  return sh.end;
}

void show_stop(const std::string& reason, const GuiOptions& opt) {
  if (!g_app) return;
  MainWindow::show_stop_box(nullptr, reason, opt.exit_at_end);
  close_app();
}

}  // namespace plasmosim::display
