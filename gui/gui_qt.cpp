// The desktop program with Qt 6 Widgets.
//
// The model runs in a worker thread and draws into the canvases of
// `Pictures`; at the screen's pace (a timer in the window) the worker is
// asked for a copy of the canvases, which the window then shows 1:1.  So
// drawing on the screen costs the run one copy of the pictures per screen
// refresh, not per step.
#include "gui/gui.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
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
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "gui/param_panel.h"
#include "io/checkpoint.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "pictures/frames.h"
#include "pictures/movie.h"
#include "pictures/png.h"
#include "run/media.h"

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
  MainWindow(const GuiOptions& opt, std::atomic<bool>* cancel) : opt_(opt), cancel_(cancel) {
    setWindowTitle("plasmosim");

    // The frame: 770 x 570 pixels holding the seven windows.
    mdi_ = new QMdiArea(this);
    mdi_->setFrameShape(QFrame::NoFrame);
    mdi_->setFixedSize(kFrameWidth, kFrameHeight);
    mdi_->setBackground(QColor(0x40, 0x40, 0x40));
    setCentralWidget(mdi_);

    QMenu* file = menuBar()->addMenu("&File");
    QAction* open = file->addAction("&Open parameters...");
    open->setShortcut(QKeySequence::Open);
    connect(open, &QAction::triggered, this, [this] {
      const QString f = QFileDialog::getOpenFileName(this, "Open parameters", QString(),
                                                     "Parameter files (*.par *.toml *.12);;All files (*)");
      if (!f.isEmpty()) open_params(f.toStdString());
    });
    recent_ = file->addMenu("Open &recent");
    connect(recent_, &QMenu::aboutToShow, this, [this] { fill_recent(); });
    QAction* save_params = file->addAction("Save &parameters as...");
    connect(save_params, &QAction::triggered, this, [this] {
      QString filter;
      const QString f = QFileDialog::getSaveFileName(this, "Save parameters", QString(),
                                                     "TOML (*.toml);;122-line format (*.par)", &filter);
      if (f.isEmpty()) return;
      // A name without an ending takes the one of the format chosen.
      QString name = f;
      if (QFileInfo(f).suffix().isEmpty()) name += filter.startsWith("TOML") ? ".toml" : ".par";
      save_params_to(name.toStdString());
    });
    file->addSeparator();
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

    QMenu* runm = menuBar()->addMenu("&Run");
    new_run_ = runm->addAction("&Run with these parameters");
    new_run_->setShortcut(QKeySequence("Ctrl+R"));
    new_run_->setToolTip("Start a new run with the values and the seed of the parameter form (Ctrl+R)");
    connect(new_run_, &QAction::triggered, this, [this] { run_from_panel(); });
    QMenu* view = menuBar()->addMenu("&View");
    auto* arrangement = new QActionGroup(this);
    places_action_ = view->addAction("The model's &places");
    tiled_action_ = view->addAction("&Tiled, side by side");
    for (QAction* a : {places_action_, tiled_action_}) {
      a->setCheckable(true);
      arrangement->addAction(a);
    }
    places_action_->setChecked(true);
    connect(places_action_, &QAction::triggered, this, [this] { arrange(false); });
    connect(tiled_action_, &QAction::triggered, this, [this] { arrange(true); });

    // The form on the right: the frame keeps its place at the window's left.
    panel_ = new ParamPanel;
    auto* dock = new QDockWidget("Parameters", this);
    dock->setObjectName("parameters");
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    dock->setWidget(panel_);
    addDockWidget(Qt::RightDockWidgetArea, dock);

    QToolBar* bar = addToolBar("Run");
    bar->setMovable(false);
    bar->addAction(new_run_);
    bar->addSeparator();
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

  // Builds the sub-windows from the first pictures of a run (in place of
  // those of the run before).
  void build(const Pictures& pictures, const std::vector<WindowImage>& images) {
    pictures_ = &pictures;
    for (auto& [channel, sub] : subs_) {
      mdi_->removeSubWindow(sub);
      delete sub;
    }
    subs_.clear();
    views_.clear();
    scrolls_.clear();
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
    arrange(tiled_);
  }

  // Runs the rest of `run` in a worker thread.  Quitting sets the run's
  // own cancel flag; the window's (the program's run's, which signals set)
  // is watched by it.
  void start(Session& run) {
    sh_ = std::make_unique<Shared>();
    sh_->delay_ms = kDelays[std::clamp(speed_->value(), 0, 10)];
    bridge_ = std::make_unique<Bridge>(run.observers(), *run.pictures(), *sh_, &run.cancel_flag());
    const int gen = ++gen_;
    done_ = false;
    seq_ = 0;
    run_->setText("Pause");
    run_->setEnabled(true);
    step_->setEnabled(false);
    speed_->setEnabled(true);
    record_->setEnabled(true);
    stop_record_->setEnabled(false);
    state_label_->setText("running");
    timer_.start();
    Shared* sh = sh_.get();
    Bridge* b = bridge_.get();
    std::atomic<bool>* cancel = cancel_;
    worker_ = std::thread([this, &run, sh, b, cancel, gen] {
      RunEnd end;
      std::exception_ptr err;
      try {
        end = run.run(cancel, b);
      } catch (...) {
        err = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lk(sh->cmu);
        sh->end = end;
        sh->error = err;
      }
      QMetaObject::invokeMethod(
          this,
          [this, gen] {
            if (gen == gen_) finished();
          },
          Qt::QueuedConnection);
    });
  }

  // Ends the run under way after its step and waits for it.
  void stop_worker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(sh_->cmu);
      sh_->quit = true;
    }
    sh_->cv.notify_all();
    worker_.join();
  }

  // How the last run ended.
  RunEnd last_end() const { return sh_->end; }
  std::exception_ptr last_error() const { return sh_->error; }

  // The form shows the file of the run, its --set values and seed; the
  // script starts once the windows are up.
  void prepare() {
    if (!opt_.param_file.empty()) {
      try {
        panel_->load(opt_.param_file, opt_.overrides);
        panel_->set_seed(opt_.seed);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "plasmosim: %s\n", e.what());
      }
    }
    if (!opt_.script.empty()) {
      std::ifstream in(opt_.script);
      for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') script_.push_back(l);
      scripted_ = true;
      QTimer::singleShot(0, this, [this] { next_action(); });
    }
  }

  // The run has ended (called in the window's thread).
  void finished() {
    done_ = true;
    if (worker_.joinable()) worker_.join();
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
      std::lock_guard<std::mutex> lk(sh_->cmu);
      end = sh_->end;
      error = sh_->error;
    }
    if (error) {
      state_label_->setText("run failed");
      if (scripted_) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "plasmosim: %s\n", e.what());
        } catch (...) {}
      }
      if (!opt_.exit_at_end && !closing_ && !scripted_) {
        std::string msg = "the run failed";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          msg = e.what();
        } catch (...) {}
        QMessageBox::critical(this, "plasmosim", QString::fromStdString(msg));
      }
      // The error of a run the form started is shown; the program goes on.
      if (!panel_run_ || closing_) qApp->quit();
      return;
    }
    state_label_->setText(QString::fromStdString(describe(end)));
    // (A run the form replaces never comes here: only a signal or the
    // window's closing interrupt a run.)
    if (closing_ || end.kind == EndKind::Interrupted) {
      qApp->quit();
      return;
    }
    if (end.kind == EndKind::Stopped) {
      if (scripted_)
        std::fprintf(stderr, "%s\n%s\n", kStopNotice, describe(end).c_str());
      else
        show_stop_box(this, describe(end), opt_.exit_at_end);
      if (!panel_run_) qApp->quit();
      return;
    }
    if (scripted_) return;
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
      std::lock_guard<std::mutex> lk(sh_->cmu);
      sh_->quit = true;
    }
    sh_->cv.notify_all();
  }

 private:
  // A fault or a refusal: in a message box, or on standard error when a
  // script drives the windows.
  void tell(const std::string& what) {
    if (scripted_) {
      std::fprintf(stderr, "plasmosim: %s\n", what.c_str());
      return;
    }
    QMessageBox::warning(this, "plasmosim", QString::fromStdString(what));
  }

  void open_params(const std::string& path) {
    try {
      panel_->load(path, {});
      add_recent(path);
    } catch (const std::exception& e) {
      tell(e.what());
    }
  }

  // The form's values as they stand (a value a run would refuse too, as
  // long as it has the form of a number), in the format the name says.
  void save_params_to(const std::string& path) {
    try {
      write_file_atomic(path, write_params(panel_->values(), path));
      add_recent(path);
      // As plasmosim convert does: a file a run would refuse is saved too,
      // with a note.
      std::string note;
      uint64_t seed = 0;
      if (panel_->checked(seed, note) || note.rfind("seed ", 0) == 0) note.clear();
      if (!note.empty()) note = "; a run would not start from these values: " + note;
      statusBar()->showMessage(QString::fromStdString("parameters saved in " + path + note), 10000);
      if (scripted_) std::printf("saved %s%s\n", path.c_str(), note.c_str());
    } catch (const std::exception& e) {
      tell(e.what());
    }
  }

  // File > Open recent: the last eight parameter files opened or saved.
  void add_recent(const std::string& path) {
    QSettings st("plasmosim", "plasmosim");
    QStringList l = st.value("recent").toStringList();
    const QString abs = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
    l.removeAll(abs);
    l.prepend(abs);
    while (l.size() > 8) l.removeLast();
    st.setValue("recent", l);
  }

  void fill_recent() {
    recent_->clear();
    const QStringList l = QSettings("plasmosim", "plasmosim").value("recent").toStringList();
    for (const QString& f : l)
      connect(recent_->addAction(f), &QAction::triggered, this, [this, f] { open_params(f.toStdString()); });
    if (l.isEmpty()) recent_->addAction("(none)")->setEnabled(false);
  }

  // A new run with the form's values and seed, in place of the one under
  // way.  A value the reader refuses is marked in the form and nothing runs.
  void run_from_panel() {
    uint64_t seed = 0;
    std::string why;
    const std::optional<ParamSet> ps = panel_->checked(seed, why);
    if (!ps) {
      statusBar()->showMessage(QString::fromStdString("not run: " + why), 10000);
      if (scripted_) std::fprintf(stderr, "plasmosim: not run: %s\n", why.c_str());
      return;
    }
    stop_worker();
    movie_fault();
    // The run before goes; its windows stay until the new run has pictures.
    pictures_ = nullptr;
    box_.reset();
    done_ = true;
    SessionOptions o;
    o.seed = seed;
    o.threads = opt_.threads;
    o.pictures = true;
    if (!opt_.csv.empty()) {
      o.csv = opt_.csv;
      // The command line that makes the same run.
      o.command_line = {opt_.program.empty() ? std::string("plasmosim") : opt_.program, "--csv", opt_.csv};
      if (seed != 0) o.command_line.insert(o.command_line.end(), {"--seed", std::to_string(seed)});
      o.overrides = panel_->edits();
      for (const auto& [name, value] : o.overrides)
        o.command_line.insert(o.command_line.end(), {"--set", name + "=" + value});
      o.command_line.push_back(panel_->file());
      o.param_file = panel_->file();
    }
    std::unique_ptr<Session> box;
    try {
      box = std::make_unique<Session>(*ps, std::move(o), media_outputs());
      box->start();
    } catch (const std::exception& e) {
      state_label_->setText("not run");
      tell(e.what());
      return;
    }
    if (box->ended()) {
      // Stopped at set-up.
      const std::string what = "run stopped " + box->end().reason;
      state_label_->setText("run stopped at set-up");
      if (scripted_)
        std::fprintf(stderr, "%s\n%s\n", kStopNotice, what.c_str());
      else
        show_stop_box(this, what, false);
      return;
    }
    panel_run_ = true;
    box_ = std::move(box);
    build(*box_->pictures(), box_->pictures()->graphics().snapshot());
    *cancel_ = false;
    start(*box_);
  }

  // The seven windows at the model's places (overlapping as the model has
  // them), or side by side; either way each picture 1:1.
  void arrange(bool tiled) {
    tiled_ = tiled;
    (tiled ? tiled_action_ : places_action_)->setChecked(true);
    if (!tiled) {
      mdi_->setFixedSize(kFrameWidth, kFrameHeight);
      for (const WindowImage& w : shown_)
        for (auto& [channel, sub] : subs_)
          if (channel == w.channel) sub->move(w.x, w.y);
      return;
    }
    int x = 0, y = 0, row = 0, width = 0;
    const int limit = 1100;
    for (auto& [channel, sub] : subs_) {
      const QSize sz = sub->size();
      if (x > 0 && x + sz.width() > limit) {
        x = 0;
        y += row;
        row = 0;
      }
      sub->move(x, y);
      x += sz.width();
      row = std::max(row, sz.height());
      width = std::max(width, x);
    }
    mdi_->setFixedSize(width, y + row);
  }

  // One action of the script; "wait" waits for the run under way to end.
  void next_action() {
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

  void refresh(bool force = false) {
    if (stop_record_->isEnabled()) movie_fault();
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lk(sh_->mu);
      if (sh_->seq != seq_) {
        seq_ = sh_->seq;
        shown_.swap(sh_->images);
        step_now_ = sh_->step;
        fresh = true;
      }
    }
    if (fresh) {
      for (const WindowImage& w : shown_) {
        auto it = views_.find(w.channel);
        if (it != views_.end()) it->second->set_image(w);
      }
      step_label_->setText(
          QString("Step %1    Hours %2").arg(step_now_).arg(static_cast<float>(step_now_ / 10.0), 0, 'f', 2));
      if (force) repaint();
    }
    sh_->want = true;
  }

  void toggle_run() {
    bool paused;
    {
      std::lock_guard<std::mutex> lk(sh_->cmu);
      sh_->paused = !sh_->paused;
      paused = sh_->paused;
    }
    sh_->cv.notify_all();
    run_->setText(paused ? "Run" : "Pause");
    step_->setEnabled(paused);
    state_label_->setText(paused ? "paused" : "running");
  }

  void single_step() {
    {
      std::lock_guard<std::mutex> lk(sh_->cmu);
      if (!sh_->paused) return;
      ++sh_->steps;
    }
    sh_->cv.notify_all();
  }

  void set_speed(int v) {
    const int d = kDelays[std::clamp(v, 0, 10)];
    {
      std::lock_guard<std::mutex> lk(sh_->cmu);
      sh_->delay_ms = d;
    }
    sh_->cv.notify_all();
    speed_label_->setText(d == 0 ? "full speed" : QString("%1 steps/s").arg(1000.0 / d, 0, 'g', 3));
  }

  // Records the whole frame after every step from now on, into a movie file
  // chosen here (.mp4, .webm or .gif).
  void record_movie() {
    if (!pictures_ || done_) return;
    const QString file = QFileDialog::getSaveFileName(this, "Record movie", QString(), "Movies (*.mp4 *.webm *.gif)");
    if (file.isEmpty()) return;
    try {
      MovieOptions o;
      o.path = file.toStdString();
      auto m = std::make_unique<MovieWriter>(*pictures_, o);
      std::lock_guard<std::mutex> lk(sh_->rmu);
      sh_->movie = std::move(m);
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
      std::lock_guard<std::mutex> lk(sh_->rmu);
      m = std::move(sh_->movie);
    }
    record_->setEnabled(!done_);
    stop_record_->setEnabled(false);
    if (!m) return;
    try {
      m->finish();
      statusBar()->showMessage(QString::fromStdString(m->path() + ": " + std::to_string(m->frames()) + " frames"),
                               5000);
    } catch (const std::exception& e) {
      QMessageBox::warning(this, "plasmosim", QString::fromStdString(e.what()));
    }
  }

  // A fault of the recording (the worker has dropped the movie).
  void movie_fault() {
    std::string note;
    {
      std::lock_guard<std::mutex> lk(sh_->rmu);
      note.swap(sh_->movie_note);
      if (!note.empty() || !sh_->movie) {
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
      statusBar()->showMessage(
          QString::fromStdString("pictures of step " + std::to_string(step_now_) + " saved in " + d), 5000);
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
  const RunEnd end = win->last_end();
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
