// File > Record movie...: the window's side of the recording; the worker
// feeds the movie a frame after every step (handover.cpp).
#include <QAction>
#include <QFileDialog>
#include <QMessageBox>
#include <QStatusBar>

#include <memory>
#include <mutex>
#include <string>

#include "gui/main_window.h"
#include "pictures/movie.h"

namespace plasmosim::display {

// Records the whole frame after every step from now on, into a movie file
// chosen here (.mp4, .webm or .gif).
void MainWindow::record_movie() {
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

void MainWindow::stop_recording() {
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
    statusBar()->showMessage(QString::fromStdString(m->path() + ": " + std::to_string(m->frames()) + " frames"), 5000);
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "plasmosim", QString::fromStdString(e.what()));
  }
}

// A fault of the recording (the worker has dropped the movie).
void MainWindow::movie_fault() {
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

}  // namespace plasmosim::display
