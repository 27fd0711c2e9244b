#include "srvmovil/metodos/connect_failures.h"

#include "common/activity_log.h"

namespace zb {

void ConnectFailures::failed(std::string_view company, std::string_view reason) {
  std::lock_guard lock(mutex_);
  const auto now = now_ ? now_() : Clock::now();
  if (inRun_ && company == company_ && reason == reason_) {
    ++failures_;
    ++uncounted_;
    // The second failure makes it a run: its reason is worth a line once.
    if (failures_ == 2) {
      log("Error de Conexion BD\t" + company_ + "\tMotivo: " + reason_);
      uncounted_ = 0;
      periodStart_ = now;
    } else if (now - periodStart_ >= kPeriod) {
      writeCount();
      periodStart_ = now;
    }
    return;
  }
  // A different failure ends the run before: it is told as a first one.
  if (inRun_) writeCount();
  inRun_ = true;
  company_ = company;
  reason_ = reason;
  failures_ = 1;
  uncounted_ = 0;
  periodStart_ = now;
  log("Error de Conexion BD," + company_);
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
  if (uncounted_ == 0) return;
  log("Error de Conexion BD\t" + company_ + "\tintentos fallidos: " + std::to_string(uncounted_) +
      " más, " + std::to_string(failures_) + " seguidos");
  uncounted_ = 0;
}

ConnectFailures& connectFailures() {
  static ConnectFailures failures;
  return failures;
}

}  // namespace zb
