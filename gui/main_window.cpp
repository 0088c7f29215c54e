#include "gui/main_window.h"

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

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io/checkpoint.h"
#include "model/errors.h"
#include "model/seeds.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "pictures/frames.h"
#include "pictures/png.h"
#include "run/media.h"

namespace plasmosim::display {

namespace {

// A sub-window stays for the whole run: closing it is refused.
class SubWindow : public QMdiSubWindow {
 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

}  // namespace

MainWindow::MainWindow(const GuiOptions& opt, std::atomic<bool>* cancel) : opt_(opt), cancel_(cancel) {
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
void MainWindow::build(const Pictures& pictures, const std::vector<WindowImage>& images) {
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

// The form shows the file of the run, its --set values and seed; the
// script starts once the windows are up.
void MainWindow::prepare() {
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
void MainWindow::finished() {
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

void MainWindow::show_stop_box(QWidget* parent, const std::string& reason, bool auto_close) {
  QMessageBox box(QMessageBox::Critical, "plasmosim", kStopNotice, QMessageBox::Ok, parent);
  box.setInformativeText(QString::fromStdString(reason));
  if (auto_close) QTimer::singleShot(5000, &box, [&box] { box.accept(); });
  box.exec();
}

void MainWindow::closeEvent(QCloseEvent* e) {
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

// A fault or a refusal: in a message box, or on standard error when a
// script drives the windows.
void MainWindow::tell(const std::string& what) {
  if (scripted_) {
    std::fprintf(stderr, "plasmosim: %s\n", what.c_str());
    return;
  }
  QMessageBox::warning(this, "plasmosim", QString::fromStdString(what));
}

void MainWindow::open_params(const std::string& path) {
  try {
    panel_->load(path, {});
    add_recent(path);
  } catch (const std::exception& e) {
    tell(e.what());
  }
}

// The form's values as they stand (a value a run would refuse too, as
// long as it has the form of a number), in the format the name says.
void MainWindow::save_params_to(const std::string& path) {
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
void MainWindow::add_recent(const std::string& path) {
  QSettings st("plasmosim", "plasmosim");
  QStringList l = st.value("recent").toStringList();
  const QString abs = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
  l.removeAll(abs);
  l.prepend(abs);
  while (l.size() > 8) l.removeLast();
  st.setValue("recent", l);
}

void MainWindow::fill_recent() {
  recent_->clear();
  const QStringList l = QSettings("plasmosim", "plasmosim").value("recent").toStringList();
  for (const QString& f : l)
    connect(recent_->addAction(f), &QAction::triggered, this, [this, f] { open_params(f.toStdString()); });
  if (l.isEmpty()) recent_->addAction("(none)")->setEnabled(false);
}

// A new run with the form's values and seed, in place of the one under
// way.  A value the reader refuses is marked in the form and nothing runs.
void MainWindow::run_from_panel() {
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
void MainWindow::arrange(bool tiled) {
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

void MainWindow::save_pictures() {
  const QString dir = QFileDialog::getExistingDirectory(this, "Save the seven pictures as PNG");
  if (dir.isEmpty()) return;
  try {
    const std::string d = dir.toStdString();
    for (const WindowImage& w : shown_) write_png(frame_file(d, step_now_, w.channel), w.width, w.height, w.pixels);
    write_png(frame_file(d, step_now_, 0), kFrameWidth, kFrameHeight, compose_frame(shown_, kFrameWidth, kFrameHeight));
    statusBar()->showMessage(QString::fromStdString("pictures of step " + std::to_string(step_now_) + " saved in " + d),
                             5000);
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "plasmosim", QString::fromStdString(e.what()));
  }
}

void MainWindow::take_screenshot() {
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

}  // namespace plasmosim::display
