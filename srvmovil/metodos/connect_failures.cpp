/*
 * Collapses runs of one repeated connection failure into a few log lines: failed starts or extends
 * a run keyed by company and reason, succeeded closes it, and writeCount reports repeats not yet
 * written.
 */
#include "srvmovil/metodos/connect_failures.h"

#include "common/activity_log.h"

namespace zb {

void ConnectFailures::failed(std::string_view company, std::string_view reason) {
  std::lock_guard lock(mutex_);
  const auto now = now_ ? now_() : Clock::now();
  if (inRun_ && company == company_ && reason == reason_) {
    ++failures_;
    ++uncounted_;
    // Failures at 0s, 20s and 61s: the third writes "2 más, 3 seguidos" and restarts the period.
    if (now - lastLine_ >= kPeriod) {
      writeCount();
      lastLine_ = now;
    }
    return;
  }
  if (inRun_) writeCount();  // what is left of the run before
  inRun_ = true;
  company_ = company;
  reason_ = reason;
  failures_ = 1;
  uncounted_ = 0;
  lastLine_ = now;
  log("Error de Conexion BD," + company_);
  log("Error de Conexion BD\t" + company_ + "\t" + reason_);
}

void ConnectFailures::succeeded() {
  std::lock_guard lock(mutex_);
  if (!inRun_) return;
  writeCount();
  inRun_ = false;
}

void ConnectFailures::setClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void ConnectFailures::writeCount() {
  // A run of one failure, or one just counted, has nothing left to report.
  if (uncounted_ == 0) return;
  log("Error de Conexion BD\t" + company_ + "\tintentos fallidos: " + std::to_string(uncounted_) +
      " más, " + std::to_string(failures_) + " seguidos\t" + reason_);
  uncounted_ = 0;
}

ConnectFailures& connectFailures() {
  static ConnectFailures failures;
  return failures;
}

}  // namespace zb
