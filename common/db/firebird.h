#pragma once
// Thin RAII layer over the Firebird 3 client's object-oriented API.
//
// Ownership: an Attachment, its Transactions and Statements share one connection handle,
// so destroying them in any order is safe. A Transaction destroyed while active rolls
// back. Text crosses the API in the connection character set (ISO8859_1) and is UTF-8
// everywhere else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset.h"

namespace zb::db {

// An error reported by the database or the client library, with its message and the
// error codes of its status vector (gds codes, in order).
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, std::vector<std::intptr_t> codes = {}, int sqlCode = 0)
      : std::runtime_error(message), codes_(std::move(codes)), sqlCode_(sqlCode) {}
  const std::vector<std::intptr_t>& codes() const { return codes_; }
  bool hasCode(std::intptr_t gds) const;
  std::intptr_t primaryCode() const { return codes_.empty() ? 0 : codes_.front(); }
  int sqlCode() const { return sqlCode_; }

 private:
  std::vector<std::intptr_t> codes_;
  int sqlCode_;
};

// Well-known gds codes the program reacts to.
namespace codes {
inline constexpr std::intptr_t loginFailed = 335544472;       // isc_login
inline constexpr std::intptr_t lockConflict = 335544345;      // isc_lock_conflict
inline constexpr std::intptr_t deadlock = 335544336;          // isc_deadlock
inline constexpr std::intptr_t uniqueKey = 335544665;         // isc_unique_key_violation
inline constexpr std::intptr_t foreignKey = 335544466;        // isc_foreign_key
inline constexpr std::intptr_t noPermission = 335544352;      // isc_no_priv
inline constexpr std::intptr_t tableUnknown = 335544580;      // isc_dsql_relation_err
inline constexpr std::intptr_t procedureUnknown = 335544581;  // isc_dsql_procedure_err
inline constexpr std::intptr_t userException = 335544517;     // isc_except
inline constexpr std::intptr_t updateConflict = 335544451;    // isc_update_conflict
inline constexpr std::intptr_t networkError = 335544721;  // isc_network_error: no server answers
inline constexpr std::intptr_t cancelled = 335544794;     // isc_cancelled
}  // namespace codes

// The attachment itself is gone (network failure, server restarted or shut down): nothing
// more can be done on it.
bool isConnectionLost(const Error& e);

// Two writers met on the same row (a lock conflict, a deadlock or an update conflict): the
// later one's work is worth starting again once its transaction is rolled back.
bool isWriteConflict(const Error& e);

struct ConnectParams {
  // How a database on this machine (no `server`) is reached.
  enum class Local {
    Any,        // the client's own order of providers
    Server,     // only through the Firebird server of this machine (its loopback provider)
    InProcess,  // only in this process (the embedded engine)
  };

  std::string database;  // file path as the server sees it
  std::string server;    // empty: a database on this machine, reached as `local` says
  Local local = Local::Any;
  // Port of the server of this machine (Local::Server); 0 keeps the client configuration's.
  int localPort = 0;
  std::string user = "SYSDBA";
  std::string password;
  std::string role;  // empty: no role
  std::string charset = "ISO8859_1";
  int dialect = 3;
  // Longest wait for a server to answer the attachment request; 0: the client's default.
  int connectTimeoutSeconds = 10;
  // Only for databases this program creates: throw-away test and development databases
  // skip the wait for the disk on every commit.
  bool forcedWrites = true;

  // What the client library is given: "server:path" over TCP, or the plain path.
  std::string connectionString() const;
};

enum class Isolation { ReadCommitted, Snapshot };

struct TransactionOptions {
  Isolation isolation = Isolation::ReadCommitted;
  bool wait = true;     // wait for lock conflicts instead of failing at once
  int lockTimeout = 0;  // seconds, with wait; 0 = no limit
  bool readOnly = false;
};

class Transaction;
class Statement;
struct Handle;  // shared connection state (private)

class Attachment {
 public:
  Attachment() = default;
  Attachment(Attachment&&) noexcept = default;
  Attachment& operator=(Attachment&&) noexcept;
  ~Attachment();

  static Attachment open(const ConnectParams& params);
  // A closed attachment that remembers why it could not be opened: whatever is tried on it
  // fails with "database not connected: " and that reason.
  static Attachment unavailable(std::string reason);
  static Attachment create(const ConnectParams& params, int pageSize = 8192);

  bool isOpen() const;
  // Opened by the engine inside this process rather than through a server.
  bool inProcess() const;
  // Opened in this process, and its path no longer names the file that was opened (deleted,
  // moved away or replaced): what is written through it would be lost.
  bool fileGone() const;
  // Detaches. Fails (and stays open) while a transaction is still active.
  void close();
  // Removes the database file; the attachment is closed afterwards.
  void drop();

  Transaction begin(const TransactionOptions& options = {});

  // A round trip to the server: throws when the attachment no longer works.
  void ping();

  // Stops the operation running on this attachment from another thread. `Raise` makes the
  // running call fail with "operation was cancelled"; `Abort` also closes the client's side
  // of a network connection, for a server that no longer answers at all.
  class Canceller {
   public:
    enum class Mode { Raise, Abort };
    Canceller() = default;
    // Returns false when there is nothing to cancel (closed, or the call was refused).
    bool cancel(Mode mode = Mode::Raise) const noexcept;

   private:
    friend class Attachment;
    std::weak_ptr<Handle> handle_;
  };
  Canceller canceller() const;

  // From now on keeps up to `count` queries prepared with prepareKept once no longer in use, for
  // the next prepare of the same text; none is used again `maxAge` after it was prepared, nor
  // after this attachment changed a definition. A kept statement holds the engine's lock on
  // the tables it names, so another attachment's drop of those waits meanwhile: keep
  // statements only while the attachment is busy (releaseStatements).
  void keepStatements(std::size_t count, std::chrono::seconds maxAge);
  void releaseStatements();
  std::size_t keptStatements() const;

  // Prepares `sql`, whose `:NAME` markers become parameters bound by name.
  Statement prepare(Transaction& tr, std::string_view sql);
  // As prepare, for a query run again and again: kept for the next prepare of the same text
  // while the attachment keeps statements. It may then run with definitions of up to maxAge
  // ago (a view or a computed column changed by another attachment meanwhile): only for
  // queries of tables by their columns. Anything but a query is never kept.
  Statement prepareKept(Transaction& tr, std::string_view sql);
  // Prepares `sql` as written: `?` markers only, bound by position. For statement texts
  // whose colons belong to the SQL itself (EXECUTE BLOCK bodies).
  Statement preparePositional(Transaction& tr, std::string_view sql);

  // Executes a statement without parameters and without a result.
  void execute(Transaction& tr, std::string_view sql);

 private:
  // The handle of an attachment the client library opened with `params`.
  static Attachment attached(void* att, const ConnectParams& params);
  Statement prepareNamed(Transaction& tr, std::string_view sql, bool keep);
  Statement prepareText(Transaction& tr, std::string_view sql, bool keep);
  friend class Transaction;
  friend class Statement;
  std::shared_ptr<Handle> handle_;
};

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

// A forward-only result: one row at a time, so large results can be streamed.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();
  const std::vector<Column>& columns() const;
  // Fetches the next row into `values` (resized to the column count); false at the end.
  bool next(std::vector<Value>& values);

 private:
  friend class Statement;
  struct Impl;
  explicit Cursor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  std::size_t parameterCount() const;
  // Binds every occurrence of the named parameter (name compared without regard to case).
  Statement& set(std::string_view name, const Value& value);
  // Binds the parameter at `index` (0-based position of its marker).
  Statement& set(std::size_t index, const Value& value);
  void clearParameters();  // all parameters back to null
  bool hasParameter(std::string_view name) const;

  const std::vector<Column>& columns() const;  // result columns

  // Runs the statement. For statements that return one row (EXECUTE PROCEDURE,
  // INSERT ... RETURNING), that row is available from returned().
  void execute(Transaction& tr);
  const std::vector<Value>& returned() const;
  const Value& returned(std::string_view column) const;
  // Rows touched by the last execute (insert, update, delete).
  std::uint64_t affectedRows() const;
  // Data definition (or a generator reset): later statements see it only once committed.
  bool isDdl() const;

  Cursor open(Transaction& tr);
  // Fetches every row into a data set named `name`.
  DataSet query(Transaction& tr, std::string name = {});

 private:
  friend class Attachment;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Next value of a generator (GEN_ID with the given step) inside `tr`.
std::int64_t nextValue(Attachment& att, Transaction& tr, std::string_view generator,
                       std::int64_t step = 1);

// Calls a selectable procedure with positional arguments; all its rows.
DataSet selectProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                        const std::vector<Value>& args, std::string name = {});
// Calls an executable procedure with positional arguments; its output parameters by name.
DataSet executeProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                         const std::vector<Value>& args);

// Attachments of this process open at this moment.
long openAttachmentCount();

// Stops the client library and the embedded engine (their threads included). For the end of
// a process: no attachment may be used afterwards.
void shutdownClient() noexcept;

// A Firebird identifier as it may be spliced into SQL text (letters, digits, _ and $,
// starting with a letter); throws for anything else.
std::string checkedIdentifier(std::string_view name);

}  // namespace zb::db
