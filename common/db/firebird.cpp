/*
 * Wraps the Firebird client's object interface in Attachment, Transaction, Statement and Cursor.
 * An Attachment owns a shared Handle holding the IAttachment pointer; transactions, statements and
 * cursors share that Handle, and a Canceller holds only a weak reference, so detaching, cancelling
 * and freeing statements are serialised by its cancelMutex, and uses check that att is still set.
 * Statement text has its :NAME markers turned into positional ?, is prepared and described into
 * Layouts, and values are written and read at those offsets. A query prepared to be kept may wait
 * on the Handle after its Statement ends and serve the next prepare of the same text, until its
 * maximum age or a schema change makes it stale.
 */
#include "common/db/firebird.h"

#include <firebird/Interface.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace zb::db {

using namespace Firebird;

namespace {

// The master interface is fetched once, on first use, through a function-local static; every other
// entry point reaches the client through it.
IMaster* master() {
  static IMaster* m = fb_get_master_interface();
  return m;
}

IUtil* util() {
  return master()->getUtilInterface();
}

// Turns a failed status into our exception, keeping the gds codes and the text the
// client library formats for it.
[[noreturn]] void raise(IStatus* st) {
  char buf[2048];
  util()->formatStatus(buf, sizeof buf, st);
  std::vector<std::intptr_t> gds;
  const ISC_STATUS* v = st->getErrors();
  // Walks the vector's argument pairs and collects each gds code in order: a cstring argument
  // takes two slots (length and pointer) and every other kind one, which keeps the walk aligned.
  while (v && *v != isc_arg_end) {
    const ISC_STATUS arg = *v++;
    if (arg == isc_arg_gds) {
      gds.push_back(*v++);
    } else if (arg == isc_arg_cstring) {
      v += 2;
    } else {
      ++v;
    }
  }
  int sqlCode = 0;
  if (!gds.empty()) {
    // isc_sqlcode works on the fixed-size legacy array, so the vector is copied into it up to the
    // end marker, stopping one short of the array's length.
    ISC_STATUS_ARRAY legacy{};
    std::size_t n = 0;
    for (const ISC_STATUS* p = st->getErrors(); n < ISC_STATUS_LENGTH - 1; ++p, ++n) {
      legacy[n] = *p;
      if (*p == isc_arg_end) break;
    }
    sqlCode = static_cast<int>(isc_sqlcode(legacy));
  }
  // The formatted text is recoded from Latin-1, so every Error message is UTF-8.
  std::string msg = latin1ToUtf8(buf);
  throw Error(msg, std::move(gds), sqlCode);
}

// A status object per call; `check` raises when the call failed.
class Status {
 public:
  // Each Status takes its own status object from the master and disposes of it when it ends; the
  // wrapper records failures there instead of throwing, and check turns them into Error.
  Status() : st_(master()->getStatus()), w_(st_) {}
  ~Status() { st_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  // Lets `&st` be passed wherever the API wants a status pointer.
  CheckStatusWrapper* operator&() { return &w_; }
  CheckStatusWrapper* get() { return &w_; }
  void check() {
    if (w_.getState() & IStatus::STATE_ERRORS) raise(&w_);
  }
  bool failed() const {
    // getState is not const on the wrapper, hence the cast; the check reads the state and changes
    // nothing.
    return (const_cast<CheckStatusWrapper&>(w_).getState() & IStatus::STATE_ERRORS) != 0;
  }
  void clear() { w_.init(); }

 private:
  IStatus* st_;
  CheckStatusWrapper w_;
};

// Builds the attachment parameter block, which the caller disposes of. Password and role are added
// only when set, and the connect timeout only when positive.
IXpbBuilder* newDpb(const ConnectParams& p, bool create, int pageSize, Status& st) {
  IXpbBuilder* dpb = util()->getXpbBuilder(st.get(), IXpbBuilder::DPB, nullptr, 0);
  st.check();
  dpb->insertString(st.get(), isc_dpb_user_name, p.user.c_str());
  if (!p.password.empty()) dpb->insertString(st.get(), isc_dpb_password, p.password.c_str());
  if (!p.role.empty()) dpb->insertString(st.get(), isc_dpb_sql_role_name, p.role.c_str());
  dpb->insertString(st.get(), isc_dpb_lc_ctype, p.charset.c_str());
  dpb->insertInt(st.get(), isc_dpb_sql_dialect, p.dialect);
  if (p.connectTimeoutSeconds > 0)
    dpb->insertInt(st.get(), isc_dpb_connect_timeout, p.connectTimeoutSeconds);
  // For a local path, Local picks the provider: Server goes through the loopback provider, to
  // localPort when it is positive; any other value but Any opens the file in this process with the
  // embedded engine; Any leaves the choice to the client's configuration.
  if (p.server.empty() && p.local != ConnectParams::Local::Any) {
    std::string config =
        p.local == ConnectParams::Local::Server ? "Providers=Loopback" : "Providers=Engine12";
    if (p.local == ConnectParams::Local::Server && p.localPort > 0)
      config += "\nRemoteServicePort=" + std::to_string(p.localPort);
    dpb->insertString(st.get(), isc_dpb_config, config.c_str());
  }
  // Only when creating: the page size, the database default charset set to the connection's, and
  // forced writes switched off unless asked for.
  if (create) {
    dpb->insertInt(st.get(), isc_dpb_page_size, pageSize);
    dpb->insertString(st.get(), isc_dpb_set_db_charset, p.charset.c_str());
    if (!p.forcedWrites) dpb->insertInt(st.get(), isc_dpb_force_write, 0);
  }
  st.check();
  return dpb;
}

// Subtracted when reading dates and added when writing them, so Date.days counts from 1970-01-01.
constexpr std::int32_t mjdOf1970 = 40587;  // ISC_DATE counts days from 1858-11-17

// Attachments open in this process (the server's metrics show them).
std::atomic<long> openAttachments{0};

}  // namespace

struct Prepared;

// State shared by one attachment and everything made from it: the client pointer, the file
// identity fileGone compares, and the cache of kept statements. It lives while any Attachment,
// Transaction, Statement or Cursor holds it, and its destructor detaches when nobody closed it.
struct Handle {
  IAttachment* att = nullptr;
  // Set when no server is named and Local is not Server, so the engine runs in this process.
  bool inProcess = false;
  // In process: the path and the identity of the file it named at the opening.
  std::string path;
  // Device and inode of the file at opening, which fileGone compares with what the path names now.
  dev_t device = 0;
  ino_t inode = 0;
  std::string unavailableReason;  // why an attachment that never opened did not
  // Guards `att` against a detach while another thread cancels through it or frees a
  // statement on it.
  std::mutex cancelMutex;
  // Prepared statements no Statement uses any more, the most recently used last. A statement
  // may end after the call that used it gave the attachment back (a local destroyed after
  // the disconnect), while the next call already prepares on it: what decides about keeping is
  // guarded. Statements leave the list under the lock and are freed outside it.
  std::mutex keptMutex;
  // Zero, as before keepStatements is called, keeps nothing.
  std::size_t keepCount = 0;
  std::chrono::seconds keepMaxAge{0};
  std::vector<std::shared_ptr<Prepared>> kept;
  // Moves on when this attachment changes definitions: statements prepared before are stale.
  unsigned schemaGeneration = 0;
  bool schemaChanging = false;  // a definition ran; it takes effect when its transaction ends

  ~Handle();
  void detach() noexcept;
  std::shared_ptr<Prepared> takeKept(std::string_view sql);
  void keep(std::shared_ptr<Prepared> p);
  std::vector<std::shared_ptr<Prepared>> releaseKept();
  unsigned generation();
  void schemaChanged();
  // Runs on every commit, rollback and commitRetaining: a definition run in the ended transaction
  // moves the generation on again, so statements prepared while it was pending become stale.
  void transactionEnded() {
    if (schemaChanging) schemaChanged();
    schemaChanging = false;
  }
};

// The number of attachments attached and not yet detached, counted by attached and detach.
long openAttachmentCount() {
  return openAttachments;
}

namespace {
// Carries the reason an unavailable Attachment was made with, so the caller learns why there is no
// connection.
Error notConnected(const std::shared_ptr<Handle>& handle) {
  if (handle && !handle->unavailableReason.empty())
    return Error("database not connected: " + handle->unavailableReason);
  return Error("database not connected");
}
}  // namespace

// Searches every code of the vector, so a code deep in the chain still matches.
bool Error::hasCode(std::intptr_t gds) const {
  return std::find(codes_.begin(), codes_.end(), gds) != codes_.end();
}

// Any one of these codes anywhere in the vector counts as a lost connection.
bool isConnectionLost(const Error& e) {
  for (std::intptr_t code : {isc_network_error, isc_net_read_err, isc_net_write_err,
                             isc_lost_db_connection, isc_conn_lost, isc_shutdown, isc_att_shutdown})
    if (e.hasCode(code)) return true;
  return false;
}

bool isWriteConflict(const Error& e) {
  return e.hasCode(codes::deadlock) || e.hasCode(codes::lockConflict) ||
         e.hasCode(codes::updateConflict);
}

// A server name is prefixed as server:path; without one the path or alias is opened locally.
std::string ConnectParams::connectionString() const {
  return server.empty() ? database : server + ":" + database;
}

// ---------------------------------------------------------------- Attachment

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) handle_ = std::move(other.handle_);
  return *this;
}

Attachment::~Attachment() = default;

// Wraps a newly attached IAttachment and counts it. For an in-process attachment to an absolute
// path it records the file's device and inode so fileGone can spot deletion or replacement; a name
// not starting with '/' is taken as an alias and is not checked.
Attachment Attachment::attached(void* att, const ConnectParams& params) {
  Attachment a;
  a.handle_ = std::make_shared<Handle>();
  a.handle_->att = static_cast<IAttachment*>(att);
  ++openAttachments;
  a.handle_->inProcess = params.server.empty() && params.local != ConnectParams::Local::Server;
  if (!a.handle_->inProcess || !params.database.starts_with('/')) return a;  // an alias
  struct stat st {};
  if (::stat(params.database.c_str(), &st) != 0) {
    // The engine still had the database open under that name and joined it, though its
    // file was deleted or moved away: what is written here would be lost with it.
    const int error = errno;
    // errno is saved first because detach may change it; detaching lowers the open count before
    // the Attachment being built is discarded.
    a.handle_->detach();
    throw Error("I/O error for file \"" + params.database + "\": " + std::strerror(error));
  }
  a.handle_->path = params.database;
  a.handle_->device = st.st_dev;
  a.handle_->inode = st.st_ino;
  return a;
}

// The parameter block and provider are released before check, so a failed attach frees them too;
// the connection string is sent in Latin-1.
Attachment Attachment::open(const ConnectParams& params) {
  Status st;
  IXpbBuilder* dpb = newDpb(params, false, 0, st);
  IProvider* prov = master()->getDispatcher();
  const std::string cs = utf8ToLatin1(params.connectionString());
  IAttachment* att = prov->attachDatabase(st.get(), cs.c_str(), dpb->getBufferLength(st.get()),
                                          dpb->getBuffer(st.get()));
  dpb->dispose();
  prov->release();
  st.check();
  return attached(att, params);
}

// Has a Handle but no att: isOpen is false, and every operation that needs the connection reports
// `reason` through notConnected.
Attachment Attachment::unavailable(std::string reason) {
  Attachment a;
  a.handle_ = std::make_shared<Handle>();
  a.handle_->unavailableReason = std::move(reason);
  return a;
}

Attachment Attachment::create(const ConnectParams& params, int pageSize) {
  Status st;
  IXpbBuilder* dpb = newDpb(params, true, pageSize, st);
  IProvider* prov = master()->getDispatcher();
  const std::string cs = utf8ToLatin1(params.connectionString());
  IAttachment* att = prov->createDatabase(st.get(), cs.c_str(), dpb->getBufferLength(st.get()),
                                          dpb->getBuffer(st.get()));
  dpb->dispose();
  prov->release();
  st.check();
  return attached(att, params);
}

bool Attachment::isOpen() const {
  return handle_ && handle_->att;
}

bool Attachment::inProcess() const {
  return handle_ && handle_->inProcess;
}

// True when the recorded path no longer exists or names another file (different device or inode);
// remote attachments, loopback ones and those opened by alias report false.
bool Attachment::fileGone() const {
  if (!inProcess() || handle_->path.empty()) return false;
  struct stat st {};
  return ::stat(handle_->path.c_str(), &st) != 0 || st.st_dev != handle_->device ||
         st.st_ino != handle_->inode;
}

void Attachment::close() {
  if (!isOpen()) return;
  // Kept statements are freed before cancelMutex is taken, because each one's destructor locks it;
  // doing this under the lock would block on itself.
  handle_->releaseKept();
  Status st;
  std::lock_guard lock(handle_->cancelMutex);
  // Detaching under cancelMutex means a concurrent cancel or statement free never uses a detached
  // pointer; if detach fails, check throws and the Handle stays attached.
  handle_->att->detach(st.get());
  st.check();
  handle_->att = nullptr;
  --openAttachments;
  // Only this Attachment's reference is dropped; other holders keep a Handle whose att is null.
  handle_.reset();
}

// Sets the cache's limit and age; when the new count is smaller the oldest entries are dropped,
// and they are freed after the lock because `dropped` is declared before it.
void Attachment::keepStatements(std::size_t count, std::chrono::seconds maxAge) {
  if (!isOpen()) throw notConnected(handle_);
  std::vector<std::shared_ptr<Prepared>> dropped;  // freed outside the lock
  std::lock_guard lock(handle_->keptMutex);
  handle_->keepCount = count;
  handle_->keepMaxAge = maxAge;
  auto& kept = handle_->kept;
  while (kept.size() > count) {
    dropped.push_back(std::move(kept.front()));
    kept.erase(kept.begin());
  }
}

// Frees every kept statement now, while the attachment is still open.
void Attachment::releaseStatements() {
  if (handle_) handle_->releaseKept();
}

std::size_t Attachment::keptStatements() const {
  if (!handle_) return 0;
  std::lock_guard lock(handle_->keptMutex);
  return handle_->kept.size();
}

void Attachment::ping() {
  if (!isOpen()) throw notConnected(handle_);
  Status st;
  handle_->att->ping(st.get());
  st.check();
}

// The Canceller holds a weak reference: it does not keep the attachment alive, and once the last
// holder is gone cancel returns false.
Attachment::Canceller Attachment::canceller() const {
  Canceller c;
  c.handle_ = handle_;
  return c;
}

// Locking cancelMutex keeps the attachment from detaching during the call; Abort maps to
// fb_cancel_abort and any other mode to fb_cancel_raise. Returns whether the client accepted the
// request.
bool Attachment::Canceller::cancel(Mode mode) const noexcept {
  const std::shared_ptr<Handle> h = handle_.lock();
  if (!h) return false;
  std::lock_guard lock(h->cancelMutex);
  if (!h->att) return false;
  Status st;
  h->att->cancelOperation(st.get(), mode == Mode::Abort ? fb_cancel_abort : fb_cancel_raise);
  return !st.failed();
}

void Attachment::drop() {
  if (!isOpen()) throw Error("database not open");
  // As in close, kept statements are freed before cancelMutex is taken.
  handle_->releaseKept();
  Status st;
  std::lock_guard lock(handle_->cancelMutex);
  handle_->att->dropDatabase(st.get());
  st.check();
  handle_->att = nullptr;
  --openAttachments;
  handle_.reset();
}

// Builds the transaction parameter block from the options: read committed with record versions, or
// concurrency; wait or nowait; and a lock timeout only for a waiting transaction with a positive
// one.
Transaction Attachment::begin(const TransactionOptions& o) {
  if (!isOpen()) throw notConnected(handle_);
  Status st;
  IXpbBuilder* tpb = util()->getXpbBuilder(st.get(), IXpbBuilder::TPB, nullptr, 0);
  st.check();
  tpb->insertTag(st.get(), o.readOnly ? isc_tpb_read : isc_tpb_write);
  if (o.isolation == Isolation::ReadCommitted) {
    tpb->insertTag(st.get(), isc_tpb_read_committed);
    tpb->insertTag(st.get(), isc_tpb_rec_version);
  } else {
    tpb->insertTag(st.get(), isc_tpb_concurrency);
  }
  tpb->insertTag(st.get(), o.wait ? isc_tpb_wait : isc_tpb_nowait);
  if (o.wait && o.lockTimeout > 0) tpb->insertInt(st.get(), isc_tpb_lock_timeout, o.lockTimeout);
  st.check();
  ITransaction* tra = handle_->att->startTransaction(st.get(), tpb->getBufferLength(st.get()),
                                                     tpb->getBuffer(st.get()));
  tpb->dispose();
  st.check();
  Transaction t;
  t.handle_ = handle_;
  t.tra_ = tra;
  return t;
}

void Attachment::execute(Transaction& tr, std::string_view sql) {
  // Goes through the positional prepare, so :NAME in the text is not treated as a marker and the
  // statement is never kept.
  preparePositional(tr, sql).execute(tr);
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Transaction&& o) noexcept
    : handle_(std::move(o.handle_)), tra_(std::exchange(o.tra_, nullptr)) {}

// Assigning over a live transaction rolls it back first.
Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    rollbackQuietly();
    handle_ = std::move(o.handle_);
    tra_ = std::exchange(o.tra_, nullptr);
  }
  return *this;
}

// A transaction never committed is rolled back when it goes out of scope.
Transaction::~Transaction() {
  rollbackQuietly();
}

void Transaction::commit() {
  if (!tra_) throw Error("transaction is not active");
  Status st;
  static_cast<ITransaction*>(tra_)->commit(st.get());
  // tra_ is cleared only after a successful commit; on failure the transaction stays active, so it
  // can still be rolled back.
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
  // The transaction keeps the same pointer and stays open, but definitions run in it count as
  // ended.
  handle_->transactionEnded();
}

void Transaction::rollbackQuietly() noexcept {
  if (!tra_) return;
  auto* t = static_cast<ITransaction*>(tra_);
  // tra_ is cleared before the rollback so a failing rollback is never tried again; on failure the
  // interface is released instead, and nothing is thrown.
  tra_ = nullptr;
  Status st;
  t->rollback(st.get());
  if (st.failed()) t->release();
  handle_->transactionEnded();
}

// ---------------------------------------------------------------- column types

namespace {

// How a Firebird column becomes a data-set column. This is the one place that decides
// the wire types the handhelds see; it follows what the original data-access layer's
// Firebird driver reports for the same columns:
//
//   Firebird column                         FieldType      size / precision / scale
//   CHAR(n)                                 AnsiString     n, fixedLen
//   VARCHAR(n)                              AnsiString     n
//   CHAR/VARCHAR CHARACTER SET OCTETS       ByteString     n
//   SMALLINT / INTEGER / BIGINT             Int16/32/64
//   NUMERIC/DECIMAL on SMALLINT, scale<=4   Currency       precision 4, scale s
//   NUMERIC/DECIMAL on INTEGER, scale<=4    Currency       precision 9, scale s
//   NUMERIC/DECIMAL on BIGINT, scale<=4     BCD            precision 18, scale s
//   any NUMERIC/DECIMAL with scale > 4      FmtBCD         precision 4/9/18, scale s
//   FLOAT / DOUBLE PRECISION                Single/Double
//   DATE / TIME / TIMESTAMP                 Date/Time/DateTimeStamp
//   BOOLEAN                                 Boolean
//   BLOB SUB_TYPE TEXT                      Memo           blobData
//   other BLOB                              Blob           blobData
struct SqlColumn {
  unsigned type = 0;  // SQL_xxx without the null bit
  int subType = 0;
  unsigned length = 0;  // bytes
  int scale = 0;
  unsigned charset = 0;
  // Byte offsets of the value and of its short null indicator within the message buffer.
  unsigned offset = 0;
  unsigned nullOffset = 0;
};

constexpr unsigned csOctets = 1, csUnicodeFss = 3, csUtf8 = 4;

// A charset of 4 counts four bytes per character and 3 counts three, so a UTF8 CHAR(5) reporting
// 20 bytes gives size 5.
unsigned bytesPerChar(unsigned charset) {
  return charset == csUtf8 ? 4 : charset == csUnicodeFss ? 3 : 1;
}

Column describe(const SqlColumn& c) {
  Column col;
  // Metadata scales are negative for decimals; flipping the sign gives the data set's positive
  // scale.
  const int scale = -c.scale;
  switch (c.type) {
    case SQL_TEXT:
    case SQL_VARYING:
      col.type = c.charset == csOctets ? FieldType::ByteString : FieldType::AnsiString;
      col.size = static_cast<std::int32_t>(c.length / bytesPerChar(c.charset));
      col.fixedLen = c.type == SQL_TEXT;
      break;
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      const int precision = c.type == SQL_SHORT ? 4 : c.type == SQL_LONG ? 9 : 18;
      if (scale == 0) {
        col.type = c.type == SQL_SHORT  ? FieldType::Int16
                   : c.type == SQL_LONG ? FieldType::Int32
                                        : FieldType::Int64;
      } else {
        // INTEGER at scale 2 gives Currency, BIGINT at scale 2 gives BCD, and any storage at scale
        // 5 or more gives FmtBCD.
        col.type = scale > 4             ? FieldType::FmtBCD
                   : c.type == SQL_INT64 ? FieldType::BCD
                                         : FieldType::Currency;
        col.precision = precision;
        col.scale = scale;
      }
      break;
    }
    case SQL_FLOAT:
      col.type = FieldType::Single;
      break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      col.type = FieldType::Double;
      break;
    case SQL_TYPE_DATE:
      col.type = FieldType::Date;
      break;
    case SQL_TYPE_TIME:
      col.type = FieldType::Time;
      break;
    case SQL_TIMESTAMP:
      col.type = FieldType::DateTimeStamp;
      break;
    case SQL_BOOLEAN:
      col.type = FieldType::Boolean;
      break;
    case SQL_BLOB:
      // Only sub-type 1 counts as text; every other sub-type is described as Blob.
      col.type = c.subType == 1 ? FieldType::Memo : FieldType::Blob;
      col.blobData = true;
      break;
    default:
      col.type = FieldType::Unknown;
  }
  return col;
}

std::string metaText(const char* s) {
  return s ? latin1ToUtf8(s) : std::string();
}

// A message's fields, their data-set columns when read with names, and the buffer length.
struct Layout {
  std::vector<SqlColumn> fields;
  std::vector<Column> columns;
  unsigned length = 0;
};

Layout readLayout(IMessageMetadata* meta, bool withNames) {
  Status st;
  Layout l;
  const unsigned n = meta->getCount(st.get());
  st.check();
  l.fields.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    SqlColumn& f = l.fields[i];
    // Clearing bit 0 drops the nullable flag from the type code, so SQL_VARYING+1 compares as
    // SQL_VARYING.
    f.type = meta->getType(st.get(), i) & ~1u;
    f.subType = meta->getSubType(st.get(), i);
    f.length = meta->getLength(st.get(), i);
    f.scale = meta->getScale(st.get(), i);
    f.charset = meta->getCharSet(st.get(), i);
    f.offset = meta->getOffset(st.get(), i);
    f.nullOffset = meta->getNullOffset(st.get(), i);
    st.check();
    if (withNames) {
      Column c = describe(f);
      c.name = metaText(meta->getAlias(st.get(), i));
      c.originTable = metaText(meta->getRelation(st.get(), i));
      c.originColumn = metaText(meta->getField(st.get(), i));
      c.nullable = meta->isNullable(st.get(), i);
      st.check();
      l.columns.push_back(std::move(c));
    }
  }
  // The message length covers every value and null flag, so a buffer of this size holds all the
  // offsets.
  l.length = meta->getMessageLength(st.get());
  st.check();
  return l;
}

std::int64_t pow10(int n) {
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// ------------------------------------------------ reading values from a message

std::string readBlob(IAttachment* att, ITransaction* tra, ISC_QUAD id) {
  // Opens the blob by id in `tra` and appends pieces of up to 32 KB until no data remains.
  Status st;
  IBlob* blob = att->openBlob(st.get(), tra, &id, 0, nullptr);
  st.check();
  std::string out;
  char buf[32768];
  for (;;) {
    unsigned got = 0;
    const int rc = blob->getSegment(st.get(), sizeof buf, buf, &got);
    if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) {
      out.append(buf, got);
      continue;
    }
    if (rc == IStatus::RESULT_NO_DATA) break;
    // Close reports into its own status so the read's error is kept for check to raise.
    Status cs;
    blob->close(cs.get());
    st.check();
    throw Error("blob read failed");
  }
  blob->close(st.get());
  st.check();
  return out;
}

Value readValue(const SqlColumn& f, const unsigned char* buf, IAttachment* att, ITransaction* tra) {
  // Any nonzero null indicator means NULL and yields an empty Value.
  if (*reinterpret_cast<const short*>(buf + f.nullOffset)) return {};
  const unsigned char* p = buf + f.offset;
  // An integer with a scale becomes a Decimal: SMALLINT 250 at scale -1 gives Decimal{250, 1},
  // that is 25.0.
  auto integer = [&](std::int64_t v) -> Value {
    if (f.scale == 0) return v;
    return Decimal{v, -f.scale};
  };
  switch (f.type) {
    case SQL_TEXT: {
      std::string_view s(reinterpret_cast<const char*>(p), f.length);
      if (f.charset == csOctets) return Bytes{std::string(s)};
      // Fixed-length values lose their trailing blanks, as the handhelds have always
      // received them.
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      return latin1ToUtf8(s);
    }
    case SQL_VARYING: {
      std::uint16_t len;
      // The two-byte length prefix gives how many of the following bytes are text.
      std::memcpy(&len, p, 2);
      std::string_view s(reinterpret_cast<const char*>(p + 2), len);
      if (f.charset == csOctets) return Bytes{std::string(s)};
      return latin1ToUtf8(s);
    }
    case SQL_SHORT: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return integer(v);
    }
    case SQL_LONG: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return integer(v);
    }
    case SQL_INT64: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return integer(v);
    }
    case SQL_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return static_cast<double>(v);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, p, 4);
      // An ISC_DATE of 40588 becomes days 1.
      return Date{d - mjdOf1970};
    }
    case SQL_TYPE_TIME: {
      ISC_TIME t;
      std::memcpy(&t, p, 4);
      return Time{t};
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, p, sizeof ts);
      return Timestamp{Date{ts.timestamp_date - mjdOf1970}, Time{ts.timestamp_time}};
    }
    case SQL_BOOLEAN:
      return *p != 0;
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, p, sizeof id);
      // The contents are read through the attachment in the cursor's or statement's transaction,
      // which must both still be open.
      std::string data = readBlob(att, tra, id);
      if (f.subType == 1) return latin1ToUtf8(data);
      return Bytes{std::move(data)};
    }
    default:
      throw Error("unsupported column type " + std::to_string(f.type));
  }
}

// ------------------------------------------------ writing parameters into a message

[[noreturn]] void conversionError(const std::string& what) {
  throw Error("conversion error: " + what);
}

// The value as an unscaled integer at `scale` decimals.
std::int64_t toScaled(const Value& v, int scale) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i * pow10(scale);
  if (auto* b = std::get_if<bool>(&v)) return (*b ? 1 : 0) * pow10(scale);
  if (auto* d = std::get_if<Decimal>(&v)) {
    if (d->scale <= scale) return d->unscaled * pow10(scale - d->scale);
    // Round half away from zero, as the database does when assigning.
    const std::int64_t div = pow10(d->scale - scale);
    // Worked: Decimal{1234,3} to scale 2 gives 123 rem 4, kept at 123; Decimal{-125,3} gives -12
    // rem -5, and since 10 >= 10 it becomes -13.
    const std::int64_t q = d->unscaled / div, r = d->unscaled % div;
    return q + (2 * (r < 0 ? -r : r) >= div ? (d->unscaled < 0 ? -1 : 1) : 0);
  }
  if (auto* x = std::get_if<double>(&v))
    return std::llround(*x * static_cast<double>(pow10(scale)));
  if (auto* s = std::get_if<std::string>(&v)) {
    // Strings are trimmed and parsed as decimals; text that does not parse raises an error quoting
    // it.
    if (auto d = Decimal::parse(trim(*s))) return toScaled(*d, scale);
    conversionError("'" + *s + "' is not a number");
  }
  conversionError("value is not a number");
}

double toDouble(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<Decimal>(&v)) return d->toDouble();
  if (auto* x = std::get_if<double>(&v)) return *x;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto d = Decimal::parse(trim(*s))) return d->toDouble();
    conversionError("'" + *s + "' is not a number");
  }
  conversionError("value is not a number");
}

// Text sent for a parameter: strings in the connection's code page, other values as
// their usual text form.
std::string toWireText(const Value& v, unsigned charset) {
  // OCTETS parameters keep the caller's bytes; other text is recoded from UTF-8 to Latin-1.
  if (auto* s = std::get_if<std::string>(&v)) return charset == csOctets ? *s : utf8ToLatin1(*s);
  if (auto* b = std::get_if<Bytes>(&v)) return b->data;
  return utf8ToLatin1(valueToText(v));
}

Date toDate(const Value& v) {
  if (auto* d = std::get_if<Date>(&v)) return *d;
  if (auto* t = std::get_if<Timestamp>(&v)) return t->date;
  if (auto* s = std::get_if<std::string>(&v)) {
    int y = 0;
    unsigned m = 0, d = 0;
    // All three numbers must be read; anything after the day is ignored.
    if (std::sscanf(s->c_str(), "%d-%u-%u", &y, &m, &d) == 3) return Date::fromYmd(y, m, d);
    conversionError("'" + *s + "' is not a date");
  }
  conversionError("value is not a date");
}

Time toTime(const Value& v) {
  if (auto* t = std::get_if<Time>(&v)) return *t;
  if (auto* ts = std::get_if<Timestamp>(&v)) return ts->time;
  if (auto* s = std::get_if<std::string>(&v)) {
    unsigned h = 0, m = 0, sec = 0;
    // Seconds may be left out: "7:30" gives 07:30:00.
    if (std::sscanf(s->c_str(), "%u:%u:%u", &h, &m, &sec) >= 2) return Time::fromHms(h, m, sec);
    conversionError("'" + *s + "' is not a time");
  }
  conversionError("value is not a time");
}

Timestamp toTimestamp(const Value& v) {
  if (auto* t = std::get_if<Timestamp>(&v)) return *t;
  if (auto* d = std::get_if<Date>(&v)) return Timestamp{*d, Time{}};
  if (auto* s = std::get_if<std::string>(&v)) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    const int n = std::sscanf(s->c_str(), "%d-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &sec);
    // A date-only string gives the start of that day.
    if (n >= 3) return Timestamp{Date::fromYmd(y, mo, d), Time::fromHms(h, mi, sec)};
    conversionError("'" + *s + "' is not a timestamp");
  }
  conversionError("value is not a timestamp");
}

bool toBool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    // S and N are accepted beside true/false and 1/0, in either case.
    if (equalsNoCase(*s, "true") || *s == "1" || equalsNoCase(*s, "S")) return true;
    if (equalsNoCase(*s, "false") || *s == "0" || equalsNoCase(*s, "N")) return false;
    conversionError("'" + *s + "' is not a boolean");
  }
  conversionError("value is not a boolean");
}

ISC_QUAD writeBlob(IAttachment* att, ITransaction* tra, std::string_view data) {
  // Creates the blob in `tra` and writes it in segments of at most 32767 bytes; a failed write
  // cancels the blob before check raises the error.
  Status st;
  ISC_QUAD id{};
  IBlob* blob = att->createBlob(st.get(), tra, &id, 0, nullptr);
  st.check();
  for (std::size_t pos = 0; pos < data.size();) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - pos, 32767));
    blob->putSegment(st.get(), chunk, data.data() + pos);
    if (st.failed()) {
      Status cs;
      blob->cancel(cs.get());
      st.check();
    }
    pos += chunk;
  }
  blob->close(st.get());
  st.check();
  return id;
}

// SQL text with `:NAME` markers turned into `?`; names in marker order, upper-cased.
struct ParsedSql {
  std::string sql;
  std::vector<std::string> names;
};

// Copies the text through, passing over quoted strings, quoted identifiers and both kinds of
// comment unchanged, and replaces each :NAME outside them with ?. Example: "WHERE a = :id AND s =
// ':x'" gives "WHERE a = ? AND s = ':x'" and names {"ID"}.
ParsedSql parseNamedParameters(std::string_view in) {
  ParsedSql out;
  out.sql.reserve(in.size());
  auto identChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  };
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (c == '\'' || c == '"') {  // literal or quoted identifier, doubled quotes inside
      std::size_t j = i + 1;
      while (j < in.size()) {
        if (in[j] == c) {
          // A doubled quote is an escaped quote inside the literal, so the scan goes on past it.
          if (j + 1 < in.size() && in[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.sql.append(in.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '-') {
      // A line comment runs up to the newline, which is copied by the next step.
      const std::size_t j = std::min(in.find('\n', i), in.size());
      out.sql.append(in.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      const std::size_t e = in.find("*/", i + 2);
      // An unterminated block comment runs to the end of the text.
      const std::size_t j = e == std::string_view::npos ? in.size() : e + 2;
      out.sql.append(in.substr(i, j - i));
      i = j;
    } else if (c == ':' && i + 1 < in.size() && identChar(in[i + 1]) &&
               !(in[i + 1] >= '0' && in[i + 1] <= '9')) {
      // A marker needs a letter, _ or $ after the colon, so ":1" and "::" are copied as written; a
      // name used twice yields two positions, and set(name) fills both.
      std::size_t j = i + 1;
      while (j < in.size() && identChar(in[j])) ++j;
      out.names.push_back(toUpperAscii(in.substr(i + 1, j - i - 1)));
      out.sql += '?';
      i = j;
    } else {
      out.sql += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Statement

// A statement as the engine prepared it, shared by the Statement that runs it and the cursor
// it opened. Once neither uses it, an attachment that keeps statements holds a query asked to
// be kept for the next prepare of the same text: preparing costs the engine far more than
// running a short query. Only queries: a kept insert, update or delete would go on firing the
// triggers of its prepare, dropped or changed since.
struct Prepared {
  Handle* handle = nullptr;  // outlives it: only Statements, Cursors and the handle hold one
  std::string sql;           // as sent, in the connection character set
  // Checked by takeKept: an entry older than keepMaxAge is prepared again.
  std::chrono::steady_clock::time_point preparedAt;
  // The handle's generation when this was prepared; a later schema change makes it stale.
  unsigned schemaGeneration = 0;
  IStatement* stmt = nullptr;
  unsigned type = 0;
  IMessageMetadata* inMeta = nullptr;
  Layout in;
  IMessageMetadata* outMeta = nullptr;
  Layout out;
  bool keep = false;  // asked for, and a plain query

  // Releases the metadata, then frees the statement under cancelMutex; if the attachment has
  // already detached, or the free fails, the interface is only released.
  ~Prepared() {
    if (inMeta) inMeta->release();
    if (outMeta) outMeta->release();
    if (stmt) {
      // A statement may end on another thread than the one closing its attachment.
      std::lock_guard lock(handle->cancelMutex);
      Status st;
      if (handle->att) stmt->free(st.get());
      if (!handle->att || st.failed()) stmt->release();
    }
  }
};

// Kept statements go first because they free through att, which detach then clears.
Handle::~Handle() {
  releaseKept();
  detach();
}

// A failed detach releases the interface instead; the open count drops either way.
void Handle::detach() noexcept {
  if (!att) return;
  Status st;
  att->detach(st.get());
  if (st.failed()) att->release();
  att = nullptr;
  --openAttachments;
}

// Searches from the most recently kept end. A match leaves the list either way and is returned
// only when its generation is current and it is no older than keepMaxAge; a stale one is freed
// after the lock, thanks to the declaration order, and the caller prepares anew.
std::shared_ptr<Prepared> Handle::takeKept(std::string_view sql) {
  std::shared_ptr<Prepared> stale;  // freed outside the lock
  std::lock_guard lock(keptMutex);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if ((*it)->sql != sql) continue;
    std::shared_ptr<Prepared> p = std::move(*it);
    // std::next(it).base() is the forward iterator to the element `it` points at.
    kept.erase(std::next(it).base());
    if (p->schemaGeneration != schemaGeneration ||
        std::chrono::steady_clock::now() - p->preparedAt > keepMaxAge) {
      stale = std::move(p);
      return nullptr;  // prepared again, so that it sees today's definitions
    }
    return p;
  }
  return nullptr;
}

// Reads att under cancelMutex, then decides under keptMutex: `p` is kept only if keeping is on,
// the attachment is open, `p` is a plain query asked to be kept, and its generation is current.
// When the cache is full, the oldest (front) entry is evicted; a `p` not kept is destroyed after
// the lock, as a parameter.
void Handle::keep(std::shared_ptr<Prepared> p) {
  bool open;
  {
    std::lock_guard lock(cancelMutex);
    open = att != nullptr;
  }
  std::shared_ptr<Prepared> dropped;  // freed outside the lock, as `p` is when not kept
  std::lock_guard lock(keptMutex);
  if (keepCount == 0 || !open || !p->keep || p->schemaGeneration != schemaGeneration) return;
  if (kept.size() >= keepCount) {
    dropped = std::move(kept.front());
    kept.erase(kept.begin());
  }
  kept.push_back(std::move(p));
}

// Hands the list out and leaves it empty; the statements are freed when the caller lets go of the
// returned vector, outside the lock.
std::vector<std::shared_ptr<Prepared>> Handle::releaseKept() {
  std::lock_guard lock(keptMutex);
  return std::exchange(kept, {});
}

unsigned Handle::generation() {
  std::lock_guard lock(keptMutex);
  return schemaGeneration;
}

// Moves the generation on and drops every kept statement; statements still in use carry the old
// generation, so keep refuses them when their Statements end.
void Handle::schemaChanged() {
  std::vector<std::shared_ptr<Prepared>> stale;  // freed outside the lock
  std::lock_guard lock(keptMutex);
  ++schemaGeneration;
  stale.swap(kept);
}

struct Statement::Impl {
  std::shared_ptr<Handle> handle;
  std::shared_ptr<Prepared> p;
  // Filled only when the names found match the engine's parameter count.
  std::vector<std::string> names;  // parameter names by position (empty when positional)
  std::vector<Value> params;
  std::vector<Value> returned;
  std::uint64_t affected = 0;

  // Offers the prepared statement to the Handle's cache, which frees it if keep refuses.
  ~Impl() {
    // Not while a cursor of it is still open: that one frees it at its end.
    if (p && p.use_count() == 1) handle->keep(std::move(p));
  }

  // Builds the input message. Text longer than the declared parameter is sent with a
  // longer declared length, so the database itself decides (and reports) truncation.
  std::vector<unsigned char> buildInput(ITransaction* tra, IMessageMetadata*& meta) {
    Status st;
    meta = p->inMeta;
    meta->addRef();
    const std::size_t n = p->in.fields.size();
    std::vector<std::string> texts(n);
    bool widen = false;
    for (std::size_t i = 0; i < n; ++i) {
      const SqlColumn& f = p->in.fields[i];
      // NULL parameters need no text and never widen.
      if (isNull(params[i])) continue;
      if (f.type == SQL_TEXT || f.type == SQL_VARYING) {
        texts[i] = toWireText(params[i], f.charset);
        // A CHAR parameter always widens, so a short value is not blank-padded; a VARCHAR widens
        // only when its text is longer. Example: 12 bytes for a VARCHAR(10) turns every text
        // parameter into VARCHAR of its own byte length.
        if (texts[i].size() > f.length || f.type == SQL_TEXT) widen = true;
      }
    }
    Layout layout;
    const Layout* use = &p->in;
    if (widen) {
      // Send every text as VARCHAR of its own length: no blank padding, no client-side cut.
      IMetadataBuilder* b = p->inMeta->getBuilder(st.get());
      st.check();
      for (std::size_t i = 0; i < n; ++i) {
        const SqlColumn& f = p->in.fields[i];
        if (f.type != SQL_TEXT && f.type != SQL_VARYING) continue;
        // SQL_VARYING + 1 keeps the nullable bit, so the null flag stays in the message; an empty
        // text still gets a length of 1.
        b->setType(st.get(), static_cast<unsigned>(i), SQL_VARYING + 1);
        b->setLength(st.get(), static_cast<unsigned>(i),
                     static_cast<unsigned>(std::max<std::size_t>(texts[i].size(), 1)));
      }
      IMessageMetadata* m = b->getMetadata(st.get());
      b->release();
      st.check();
      meta->release();
      meta = m;
      // The new metadata has its own offsets, read without names.
      layout = readLayout(meta, false);
      use = &layout;
    }
    // The buffer starts zero-filled, and every field gets its null flag below.
    std::vector<unsigned char> buf(use->length);
    for (std::size_t i = 0; i < n; ++i) {
      const SqlColumn& f = use->fields[i];
      const Value& v = params[i];
      short nullFlag = isNull(v) ? -1 : 0;
      std::memcpy(buf.data() + f.nullOffset, &nullFlag, sizeof nullFlag);
      if (nullFlag) continue;
      unsigned char* p = buf.data() + f.offset;
      switch (f.type) {
        case SQL_TEXT: {
          const std::string& s = texts[i];
          std::memset(p, ' ', f.length);
          // After widening the declared length equals the text's size, so nothing is cut here.
          std::memcpy(p, s.data(), std::min<std::size_t>(s.size(), f.length));
          break;
        }
        case SQL_VARYING: {
          const std::string& s = texts[i];
          const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(s.size(), f.length));
          std::memcpy(p, &len, 2);
          std::memcpy(p + 2, s.data(), len);
          break;
        }
        case SQL_SHORT: {
          const std::int64_t x = toScaled(v, -f.scale);
          if (x < INT16_MIN || x > INT16_MAX)
            throw Error("arithmetic exception, numeric overflow, or string truncation");
          const auto y = static_cast<std::int16_t>(x);
          std::memcpy(p, &y, 2);
          break;
        }
        case SQL_LONG: {
          const std::int64_t x = toScaled(v, -f.scale);
          if (x < INT32_MIN || x > INT32_MAX)
            throw Error("arithmetic exception, numeric overflow, or string truncation");
          const auto y = static_cast<std::int32_t>(x);
          std::memcpy(p, &y, 4);
          break;
        }
        case SQL_INT64: {
          const std::int64_t x = toScaled(v, -f.scale);
          std::memcpy(p, &x, 8);
          break;
        }
        case SQL_FLOAT: {
          const auto x = static_cast<float>(toDouble(v));
          std::memcpy(p, &x, 4);
          break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
          const double x = toDouble(v);
          std::memcpy(p, &x, 8);
          break;
        }
        case SQL_TYPE_DATE: {
          const ISC_DATE d = toDate(v).days + mjdOf1970;
          std::memcpy(p, &d, 4);
          break;
        }
        case SQL_TYPE_TIME: {
          const ISC_TIME t = toTime(v).fractions;
          std::memcpy(p, &t, 4);
          break;
        }
        case SQL_TIMESTAMP: {
          const Timestamp ts = toTimestamp(v);
          ISC_TIMESTAMP x{ts.date.days + mjdOf1970, ts.time.fractions};
          std::memcpy(p, &x, sizeof x);
          break;
        }
        case SQL_BOOLEAN:
          *p = toBool(v) ? 1 : 0;
          break;
        case SQL_BLOB: {
          std::string data;
          if (auto* b = std::get_if<Bytes>(&v))
            data = b->data;
          else if (auto* s = std::get_if<std::string>(&v))
            data = f.subType == 1 ? utf8ToLatin1(*s) : *s;
          else
            data = utf8ToLatin1(valueToText(v));
          // The blob is created in the statement's transaction before the statement runs.
          const ISC_QUAD id = writeBlob(handle->att, tra, data);
          std::memcpy(p, &id, sizeof id);
          break;
        }
        case SQL_NULL:
          break;
        default:
          throw Error("unsupported parameter type " + std::to_string(f.type));
      }
    }
    return buf;
  }

  IAttachment* att() const {
    // Throws when the Handle is missing or its attachment has detached.
    if (!handle || !handle->att) throw notConnected(handle);
    return handle->att;
  }
};

struct Cursor::Impl {
  std::shared_ptr<Handle> handle;
  std::shared_ptr<Prepared> prepared;  // not used again while the cursor is open
  ITransaction* tra = nullptr;
  IResultSet* rs = nullptr;
  // Points into `prepared`, which this cursor holds, so it stays valid while the cursor lives.
  const Layout* out = nullptr;
  std::vector<unsigned char> buf;
  // The last blob read in each column: rows of one record joined to several others carry the
  // same blob, read once (a round trip or more each over the network).
  std::vector<std::optional<std::pair<ISC_QUAD, Value>>> lastBlob;

  // The result set is closed only while the attachment is open; otherwise, or when close fails, it
  // is only released.
  ~Impl() {
    if (rs) {
      Status st;
      if (handle && handle->att) rs->close(st.get());
      if (!handle || !handle->att || st.failed()) rs->release();
    }
  }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Statement Attachment::prepare(Transaction& tr, std::string_view sql) {
  return prepareNamed(tr, sql, false);
}

Statement Attachment::prepareKept(Transaction& tr, std::string_view sql) {
  return prepareNamed(tr, sql, true);
}

// Names are kept only when their count matches the engine's parameter count: text with both ? and
// :A gives 2 parameters but 1 name, so the statement works by position only and set(name) fails.
Statement Attachment::prepareNamed(Transaction& tr, std::string_view sql, bool keep) {
  ParsedSql parsed = parseNamedParameters(sql);
  Statement s = prepareText(tr, parsed.sql, keep);
  if (parsed.names.size() == s.impl_->params.size()) s.impl_->names = std::move(parsed.names);
  return s;
}

Statement Attachment::preparePositional(Transaction& tr, std::string_view sql) {
  return prepareText(tr, sql, false);
}

// Text is recoded to Latin-1 first; that form is the cache key, so it matches Prepared::sql. A
// kept statement with the same text is reused; otherwise a dialect-3 prepare fetches the type and
// both metadata, and only plain selects are marked for keeping.
Statement Attachment::prepareText(Transaction& tr, std::string_view sql, bool keep) {
  if (!isOpen()) throw notConnected(handle_);
  if (!tr.active()) throw Error("transaction is not active");
  auto impl = std::make_unique<Statement::Impl>();
  impl->handle = handle_;
  std::string latin = utf8ToLatin1(sql);
  if (keep) impl->p = handle_->takeKept(latin);
  if (!impl->p) {
    auto p = std::make_shared<Prepared>();
    p->handle = handle_.get();
    p->preparedAt = std::chrono::steady_clock::now();
    // Read before preparing: a definition run meanwhile makes this statement count as stale.
    p->schemaGeneration = handle_->generation();
    Status st;
    p->stmt = handle_->att->prepare(st.get(), static_cast<ITransaction*>(tr.tra_),
                                    static_cast<unsigned>(latin.size()), latin.c_str(), 3,
                                    IStatement::PREPARE_PREFETCH_METADATA);
    st.check();
    p->sql = std::move(latin);
    p->type = p->stmt->getType(st.get());
    st.check();
    p->inMeta = p->stmt->getInputMetadata(st.get());
    st.check();
    p->in = readLayout(p->inMeta, false);
    p->outMeta = p->stmt->getOutputMetadata(st.get());
    st.check();
    p->out = readLayout(p->outMeta, true);
    p->keep = keep && (p->type == isc_info_sql_stmt_select);
    impl->p = std::move(p);
  }
  // Parameters start NULL, on a reused statement too.
  impl->params.assign(impl->p->in.fields.size(), Value{});
  return Statement(std::move(impl));
}

std::size_t Statement::parameterCount() const {
  return impl_->params.size();
}

// Names are compared upper-cased, so "id" sets :ID; every position with that name is set.
Statement& Statement::set(std::string_view name, const Value& value) {
  const std::string upper = toUpperAscii(name);
  bool found = false;
  for (std::size_t i = 0; i < impl_->names.size(); ++i)
    if (impl_->names[i] == upper) {
      impl_->params[i] = value;
      found = true;
    }
  if (!found) throw Error("Parameter '" + std::string(name) + "' not found");
  return *this;
}

Statement& Statement::set(std::size_t index, const Value& value) {
  if (index >= impl_->params.size())
    throw Error("parameter index " + std::to_string(index) + " out of range");
  impl_->params[index] = value;
  return *this;
}

void Statement::clearParameters() {
  std::fill(impl_->params.begin(), impl_->params.end(), Value{});
}

bool Statement::hasParameter(std::string_view name) const {
  const std::string upper = toUpperAscii(name);
  return std::find(impl_->names.begin(), impl_->names.end(), upper) != impl_->names.end();
}

const std::vector<Column>& Statement::columns() const {
  return impl_->p->out.columns;
}

// Selects run through a cursor and keep only their first row in returned(); other statements
// execute directly and decode their output row, if any, into returned().
void Statement::execute(Transaction& tr) {
  if (!tr.active()) throw Error("transaction is not active");
  auto* tra = static_cast<ITransaction*>(tr.tra_);
  IAttachment* att = impl_->att();
  IMessageMetadata* inMeta = nullptr;
  std::vector<unsigned char> inBuf = impl_->buildInput(tra, inMeta);
  Status st;
  impl_->returned.clear();
  if (impl_->p->type == isc_info_sql_stmt_select ||
      impl_->p->type == isc_info_sql_stmt_select_for_upd) {
    // A select run for its side effects (a selectable procedure that writes): walk it.
    IResultSet* rs =
        impl_->p->stmt->openCursor(st.get(), tra, inMeta, inBuf.data(), impl_->p->outMeta, 0);
    inMeta->release();
    st.check();
    std::vector<unsigned char> outBuf(impl_->p->out.length);
    bool first = true;
    // Reads every row, though only the first is kept, so the procedure runs to its end.
    while (rs->fetchNext(st.get(), outBuf.data()) == IStatus::RESULT_OK) {
      if (first) {
        for (const SqlColumn& f : impl_->p->out.fields)
          impl_->returned.push_back(readValue(f, outBuf.data(), att, tra));
        first = false;
      }
    }
    // On a fetch failure the result set is released instead of closed, and check raises the fetch
    // error.
    if (st.failed()) {
      rs->release();
      st.check();
    }
    rs->close(st.get());
    st.check();
    impl_->affected = 0;
    return;
  }
  // schemaChanged drops the cache now; schemaChanging makes the transaction's end move the
  // generation on again.
  if (isDdl()) {
    // Kept statements would hold what the definition may change; those prepared until its
    // transaction ends are not kept either.
    impl_->handle->schemaChanged();
    impl_->handle->schemaChanging = true;
  }
  std::vector<unsigned char> outBuf(impl_->p->out.length);
  ITransaction* after =
      impl_->p->stmt->execute(st.get(), tra, inMeta, inBuf.data(),
                              impl_->p->out.fields.empty() ? nullptr : impl_->p->outMeta,
                              impl_->p->out.fields.empty() ? nullptr : outBuf.data());
  inMeta->release();
  st.check();
  // A different pointer means the text itself ended the transaction, and the Transaction takes the
  // new pointer.
  if (after != tra) {
    // COMMIT/ROLLBACK sent as text ended the transaction behind our back.
    tr.tra_ = after;
  }
  for (const SqlColumn& f : impl_->p->out.fields)
    impl_->returned.push_back(readValue(f, outBuf.data(), att, after ? after : tra));
  // Affected rows are 0 when the engine cannot report them.
  impl_->affected = impl_->p->stmt->getAffectedRecords(st.get());
  if (st.failed()) impl_->affected = 0;
}

const std::vector<Value>& Statement::returned() const {
  return impl_->returned;
}

// Column names compare case-insensitively; an unknown name throws.
const Value& Statement::returned(std::string_view column) const {
  for (std::size_t i = 0; i < impl_->p->out.columns.size() && i < impl_->returned.size(); ++i)
    if (equalsNoCase(impl_->p->out.columns[i].name, column)) return impl_->returned[i];
  throw Error("Field '" + std::string(column) + "' not found");
}

std::uint64_t Statement::affectedRows() const {
  return impl_->affected;
}

// Setting a generator counts as a definition too, so it also drops kept statements.
bool Statement::isDdl() const {
  return impl_->p->type == isc_info_sql_stmt_ddl ||
         impl_->p->type == isc_info_sql_stmt_set_generator;
}

// The cursor shares the prepared statement, so it is not cached while the cursor reads; the cursor
// holds the raw transaction pointer, so the Transaction must outlive it.
Cursor Statement::open(Transaction& tr) {
  if (!tr.active()) throw Error("transaction is not active");
  auto* tra = static_cast<ITransaction*>(tr.tra_);
  // Called only for its throw when the attachment is gone.
  impl_->att();
  IMessageMetadata* inMeta = nullptr;
  std::vector<unsigned char> inBuf = impl_->buildInput(tra, inMeta);
  Status st;
  IResultSet* rs =
      impl_->p->stmt->openCursor(st.get(), tra, inMeta, inBuf.data(), impl_->p->outMeta, 0);
  inMeta->release();
  st.check();
  auto c = std::make_unique<Cursor::Impl>();
  c->handle = impl_->handle;
  c->tra = tra;
  c->rs = rs;
  c->prepared = impl_->p;
  c->out = &impl_->p->out;
  c->buf.resize(impl_->p->out.length);
  return Cursor(std::move(c));
}

// Reads every row of the cursor into a data set with the statement's columns.
DataSet Statement::query(Transaction& tr, std::string name) {
  DataSet ds(std::move(name));
  Cursor c = open(tr);
  for (const Column& col : c.columns()) ds.addColumn(col);
  std::vector<Value> values;
  while (c.next(values)) ds.appendRow().values = std::move(values);
  return ds;
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

const std::vector<Column>& Cursor::columns() const {
  return impl_->out->columns;
}

// Returns false once the rows are exhausted, or at once for a cursor with no result set.
bool Cursor::next(std::vector<Value>& values) {
  if (!impl_->rs) return false;
  if (!impl_->handle || !impl_->handle->att) throw notConnected(impl_->handle);
  Status st;
  const int rc = impl_->rs->fetchNext(st.get(), impl_->buf.data());
  st.check();
  if (rc != IStatus::RESULT_OK) return false;
  const auto& fields = impl_->out->fields;
  values.resize(fields.size());
  impl_->lastBlob.resize(fields.size());
  const unsigned char* buf = impl_->buf.data();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const SqlColumn& f = fields[i];
    // A non-null blob repeated in consecutive rows is read once: when rows 1 and 2 carry the same
    // id, row 2 copies row 1's value.
    if (f.type == SQL_BLOB && !*reinterpret_cast<const short*>(buf + f.nullOffset)) {
      ISC_QUAD id;
      std::memcpy(&id, buf + f.offset, sizeof id);
      auto& last = impl_->lastBlob[i];
      // Both halves of the id must match for the cached value to be used.
      if (!last || last->first.gds_quad_high != id.gds_quad_high ||
          last->first.gds_quad_low != id.gds_quad_low)
        last.emplace(id, readValue(f, buf, impl_->handle->att, impl_->tra));
      values[i] = last->second;
      continue;
    }
    values[i] = readValue(f, buf, impl_->handle->att, impl_->tra);
  }
  return true;
}

// ---------------------------------------------------------------- helpers

void shutdownClient() noexcept {
  // Asks the dispatcher to shut down every connection of this client, with the application-stopped
  // reason; errors are ignored.
  Status st;
  IProvider* prov = master()->getDispatcher();
  prov->shutdown(st.get(), 0, fb_shutrsn_app_stopped);
  prov->release();
}

// Accepts only unquoted identifiers of up to 63 characters: a letter, then letters, digits, _ or
// $. The name is pasted into SQL text, so anything else throws: "GEN_ORDERS" passes, "x; drop"
// does not.
std::string checkedIdentifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  bool ok = !name.empty() && name.size() <= 63 && letter(name[0]);
  for (char c : name) ok = ok && (letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$');
  if (!ok) throw Error("invalid identifier '" + std::string(name) + "'");
  return std::string(name);
}

// RDB$DATABASE has one row, so the select returns one GEN_ID value, advanced by `step`, read back
// as int64.
std::int64_t nextValue(Attachment& att, Transaction& tr, std::string_view generator,
                       std::int64_t step) {
  Statement s = att.preparePositional(tr, "SELECT GEN_ID(" + checkedIdentifier(generator) + ", " +
                                              std::to_string(step) + ") FROM RDB$DATABASE");
  s.execute(tr);
  return std::get<std::int64_t>(s.returned().at(0));
}

namespace {
// n=3 gives "?, ?, ?"; n=0 gives an empty string.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}
}  // namespace

// Parentheses are added only when there are arguments; the rows come back through query.
DataSet selectProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                        const std::vector<Value>& args, std::string name) {
  std::string sql = "SELECT * FROM " + checkedIdentifier(procedure);
  if (!args.empty()) sql += "(" + placeholders(args.size()) + ")";
  Statement s = att.preparePositional(tr, sql);
  for (std::size_t i = 0; i < args.size(); ++i) s.set(i, args[i]);
  return s.query(tr, std::move(name));
}

// The output parameters become one row when the procedure has any; the data set is named after the
// procedure.
DataSet executeProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                         const std::vector<Value>& args) {
  std::string sql = "EXECUTE PROCEDURE " + checkedIdentifier(procedure);
  if (!args.empty()) sql += " " + placeholders(args.size());
  Statement s = att.preparePositional(tr, sql);
  for (std::size_t i = 0; i < args.size(); ++i) s.set(i, args[i]);
  s.execute(tr);
  DataSet ds(std::string{procedure});
  for (const Column& c : s.columns()) ds.addColumn(c);
  if (!s.columns().empty()) ds.appendRow().values = s.returned();
  return ds;
}

}  // namespace zb::db
