#pragma once
// A connection to a database through the Firebird 3 client's object-oriented API.
//
// Ownership: an Attachment, its Transactions and Statements share one connection handle,
// so destroying them in any order is safe. Text crosses the API in the connection character
// set (ISO8859_1) and is UTF-8 everywhere else.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/db/statement.h"
#include "common/db/transaction.h"

namespace zb::db {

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

  // The prepares are defined beside the statement's own code (statement.cpp).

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

// Attachments of this process open at this moment.
long openAttachmentCount();

// Stops the client library and the embedded engine (their threads included). For the end of
// a process: no attachment may be used afterwards.
void shutdownClient() noexcept;

}  // namespace zb::db
