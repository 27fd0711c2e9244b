/*
 * Wraps an engine transaction, held as a void* beside the shared connection handle. commit and
 * rollback clear the pointer only after the engine succeeds; if st.check() throws, tra_ stays set
 * and the destructor later rolls back quietly. Every way of ending, commitRetaining included,
 * calls handle_->transactionEnded().
 */
#include "common/db/transaction.h"

#include <firebird/Interface.h>

#include <utility>

#include "common/db/firebird_internal.h"

namespace zb::db {

using namespace Firebird;

Transaction::Transaction(Transaction&& o) noexcept
    : handle_(std::move(o.handle_)), tra_(std::exchange(o.tra_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    // Whatever this one holds is rolled back before taking over, so assigning over an active
    // transaction does not leave it open.
    rollbackQuietly();
    handle_ = std::move(o.handle_);
    tra_ = std::exchange(o.tra_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  rollbackQuietly();
}

void Transaction::commit() {
  if (!tra_) throw Error("transaction is not active");
  Status st;
  static_cast<ITransaction*>(tra_)->commit(st.get());
  st.check();
  tra_ = nullptr;
  handle_->transactionEnded();
}

void Transaction::rollback() {
  if (!tra_) throw Error("transaction is not active");
  Status st;
  static_cast<ITransaction*>(tra_)->rollback(st.get());
  st.check();
  tra_ = nullptr;
  handle_->transactionEnded();
}

void Transaction::commitRetaining() {
  if (!tra_) throw Error("transaction is not active");
  Status st;
  static_cast<ITransaction*>(tra_)->commitRetaining(st.get());
  st.check();
  // The pointer stays: after commit-retaining the same transaction remains open for more work.
  handle_->transactionEnded();
}

void Transaction::rollbackQuietly() noexcept {
  if (!tra_) return;
  auto* t = static_cast<ITransaction*>(tra_);
  // Cleared before the call, so the transaction counts as ended even when the rollback fails; then
  // its interface is only released.
  tra_ = nullptr;
  Status st;
  t->rollback(st.get());
  if (st.failed()) t->release();
  handle_->transactionEnded();
}

}  // namespace zb::db
