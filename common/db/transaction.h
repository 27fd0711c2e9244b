#pragma once
// A transaction of an attachment (Attachment::begin). One destroyed while active rolls back.

#include <memory>

namespace zb::db {

enum class Isolation { ReadCommitted, Snapshot };

struct TransactionOptions {
  Isolation isolation = Isolation::ReadCommitted;
  bool wait = true;     // wait for lock conflicts instead of failing at once
  int lockTimeout = 0;  // seconds, with wait; 0 = no limit
  bool readOnly = false;
};

struct Handle;  // shared connection state (private)

class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  bool active() const { return tra_ != nullptr; }
  void commit();
  void rollback();
  void commitRetaining();
  // Rolls back without reporting errors; for clean-up paths.
  void rollbackQuietly() noexcept;

  void* raw() const { return tra_; }  // Firebird::ITransaction*

 private:
  friend class Attachment;
  friend class Statement;
  std::shared_ptr<Handle> handle_;
  void* tra_ = nullptr;
};

}  // namespace zb::db
