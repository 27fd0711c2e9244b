#pragma once
// Private to the Firebird layer: what its classes share of the client library (the master
// interface, a status per call, the exception raised from a failed one) and the connection
// state an attachment shares with its transactions, statements and cursors.

#include <firebird/Interface.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/db/error.h"
#include "common/db/statement_cache.h"

namespace zb::db {

Firebird::IMaster* master();
Firebird::IUtil* util();

// Turns a failed status into our exception, keeping the gds codes and the text the
// client library formats for it.
[[noreturn]] void raise(Firebird::IStatus* st);

// A status object per call; `check` raises when the call failed.
class Status {
 public:
  Status() : st_(master()->getStatus()), w_(st_) {}
  ~Status() { st_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  Firebird::CheckStatusWrapper* operator&() { return &w_; }
  Firebird::CheckStatusWrapper* get() { return &w_; }
  void check() {
    if (w_.getState() & Firebird::IStatus::STATE_ERRORS) raise(&w_);
  }
  bool failed() const {
    return (const_cast<Firebird::CheckStatusWrapper&>(w_).getState() &
            Firebird::IStatus::STATE_ERRORS) != 0;
  }
  void clear() { w_.init(); }

 private:
  Firebird::IStatus* st_;
  Firebird::CheckStatusWrapper w_;
};

struct Handle {
  Firebird::IAttachment* att = nullptr;
  bool inProcess = false;
  // In process: the path and the identity of the file it named at the opening.
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::string unavailableReason;  // why an attachment that never opened did not
  // Guards `att` against a detach while another thread cancels through it or frees a
  // statement on it.
  std::mutex cancelMutex;
  StatementCache statements;
  bool schemaChanging = false;  // a definition ran; it takes effect when its transaction ends

  ~Handle();
  void detach() noexcept;
  bool attached() {
    std::lock_guard lock(cancelMutex);
    return att != nullptr;
  }
  void transactionEnded() {
    if (schemaChanging) statements.schemaChanged();
    schemaChanging = false;
  }
};

// "database not connected", with the reason an attachment that never opened remembers.
Error notConnected(const std::shared_ptr<Handle>& handle);

}  // namespace zb::db
