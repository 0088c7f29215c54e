/*
 * Runs a session in a worker thread and passes pictures, run control and the outcome between it
 * and the window. After each step the worker enters `Bridge`, which feeds the movie, publishes a
 * copy if one is wanted, then waits out the delay or a pause. The window's controls change the
 * shared state under `cmu` and wake the worker through `cv`, while `refresh` takes the latest copy
 * and asks for another.
 */
#include "gui/handover.h"

#include <QAction>
#include <QLabel>
#include <QMetaObject>
#include <QSlider>

#include <algorithm>
#include <chrono>
#include <thread>

#include "gui/main_window.h"

namespace plasmosim::display {

void Bridge::publish() {
  // Copied before `mu` is taken, so the window does not wait on the lock for the copying.
  std::vector<WindowImage> im = pictures.graphics().snapshot();
  std::lock_guard<std::mutex> lk(sh.mu);
  sh.images = std::move(im);
  sh.step = pictures.last_step();
  ++sh.seq;
}

void Bridge::on_step(const State& S, int32_t s) {
  inner.on_step(S, s);
  {
    std::lock_guard<std::mutex> lk(sh.rmu);
    if (sh.movie) {
      try {
        sh.movie->add_frame();
      } catch (const std::exception& e) {
        // A fault here ends the recording, not the run.
        sh.movie_note = e.what();
        sh.movie.reset();
      }
    }
  }
  if (sh.want.exchange(false)) publish();
  std::unique_lock<std::mutex> lk(sh.cmu);
  if (sh.delay_ms > 0 && !sh.quit) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sh.delay_ms);
    // Only quitting or full speed cuts this wait short; a change from 1000 ms to 500 ms counts
    // from the next step.
    sh.cv.wait_until(lk, until, [&] { return sh.quit || sh.delay_ms == 0; });
  }
  if (sh.paused && sh.steps == 0 && !sh.quit) {
    // The screen shows the step the run stands at.
    lk.unlock();
    publish();
    lk.lock();
    // The condition is tested before sleeping, so a click made while `cmu` was released is not
    // lost.
    sh.cv.wait(lk, [&] { return !sh.paused || sh.steps > 0 || sh.quit; });
  }
  // Two clicks while paused make `steps` 2: the run passes here twice, then stands again at 0.
  if (sh.steps > 0) --sh.steps;
  if (sh.quit && cancel) *cancel = true;
}

void Bridge::on_end(const State& S, const RunEnd& e) {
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

// Runs the rest of `run` in a worker thread.  Quitting sets the run's
// own cancel flag; the window's (the program's run's, which signals set)
// is watched by it.
void MainWindow::start(Session& run) {
  // The worker of the run before must be joined by now: it uses the old `Shared`, and assigning
  // over a joinable thread ends the program.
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
    // Queued, not blocking: `stop_worker` may be joining this thread from the window's.
    QMetaObject::invokeMethod(
        this,
        [this, gen] {
          // A call left in the queue by a replaced run carries an older number and is dropped.
          if (gen == gen_) finished();
        },
        Qt::QueuedConnection);
  });
}

// Ends the run under way after its step and waits for it.
void MainWindow::stop_worker() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(sh_->cmu);
    sh_->quit = true;
  }
  sh_->cv.notify_all();
  worker_.join();
}

void MainWindow::refresh(bool force) {
  if (stop_record_->isEnabled()) movie_fault();
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    if (sh_->seq != seq_) {
      seq_ = sh_->seq;
      // Swapping keeps the lock short; the next `publish` overwrites the old images left there.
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

void MainWindow::toggle_run() {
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

void MainWindow::single_step() {
  {
    std::lock_guard<std::mutex> lk(sh_->cmu);
    if (!sh_->paused) return;
    ++sh_->steps;
  }
  sh_->cv.notify_all();
}

void MainWindow::set_speed(int v) {
  // Position 7 gives 8 ms, shown as 125 steps/s; the step's own time comes on top.
  const int d = kDelays[std::clamp(v, 0, 10)];
  {
    std::lock_guard<std::mutex> lk(sh_->cmu);
    sh_->delay_ms = d;
  }
  sh_->cv.notify_all();
  speed_label_->setText(d == 0 ? "full speed" : QString("%1 steps/s").arg(1000.0 / d, 0, 'g', 3));
}

}  // namespace plasmosim::display
