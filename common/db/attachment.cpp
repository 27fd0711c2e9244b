/*
 * Opens, creates and closes Firebird attachments through the client's interface API, and counts
 * those open in this process. attachOrCreate turns ConnectParams into a parameter block and has
 * the dispatcher attach or create. attached wraps the raw pointer in a shared Handle, which the
 * Attachment, its Transactions and its Cancellers all share. For a database file opened in
 * process, it also records the file's device and inode so fileGone can notice a replaced file.
 * Detach, close and drop take the attachment pointer out of the Handle and decrement the counter.
 */
#include "common/db/attachment.h"

#include <firebird/Interface.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/db/firebird_internal.h"
#include "common/text.h"

namespace zb::db {

using namespace Firebird;

namespace {

// Each insert only records a failure in `st`. The status is checked once, after all tags are in.
// The caller must dispose the returned builder.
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
  // A local database with Local::Server is forced through the loopback provider, and InProcess
  // through the embedded engine. For example, localPort 3051 gives
  // "Providers=Loopback\nRemoteServicePort=3051".
  if (p.server.empty() && p.local != ConnectParams::Local::Any) {
    std::string config =
        p.local == ConnectParams::Local::Server ? "Providers=Loopback" : "Providers=Engine12";
    if (p.local == ConnectParams::Local::Server && p.localPort > 0)
      config += "\nRemoteServicePort=" + std::to_string(p.localPort);
    dpb->insertString(st.get(), isc_dpb_config, config.c_str());
  }
  // Page size, database character set and disabled forced writes matter only when the database is
  // being created.
  if (create) {
    dpb->insertInt(st.get(), isc_dpb_page_size, pageSize);
    dpb->insertString(st.get(), isc_dpb_set_db_charset, p.charset.c_str());
    if (!p.forcedWrites) dpb->insertInt(st.get(), isc_dpb_force_write, 0);
  }
  st.check();
  return dpb;
}

// The client's attachment to the database of `params`, which `create` makes first.
IAttachment* attachOrCreate(const ConnectParams& params, bool create, int pageSize) {
  Status st;
  IXpbBuilder* dpb = newDpb(params, create, pageSize, st);
  IProvider* prov = master()->getDispatcher();
  // The client receives the path in the connection character set, so UTF-8 is converted to Latin-1
  // here.
  const std::string cs = utf8ToLatin1(params.connectionString());
  const unsigned length = dpb->getBufferLength(st.get());
  const unsigned char* buffer = dpb->getBuffer(st.get());
  IAttachment* att = create ? prov->createDatabase(st.get(), cs.c_str(), length, buffer)
                            : prov->attachDatabase(st.get(), cs.c_str(), length, buffer);
  // The builder and the provider are freed before the status is checked, so a failed attach or
  // create does not keep them.
  dpb->dispose();
  prov->release();
  st.check();
  return att;
}

// Attachments open in this process (the server's metrics show them).
std::atomic<long> openAttachments{0};

}  // namespace

long openAttachmentCount() {
  return openAttachments;
}

Handle::~Handle() {
  // Kept statements belong to this attachment, so they are freed before it detaches.
  statements.release();
  detach();
}

// If the server cannot be told (a broken connection), release frees only the client's object.
// Either way the pointer is cleared and the count drops, so a second call does nothing.
void Handle::detach() noexcept {
  if (!att) return;
  Status st;
  att->detach(st.get());
  if (st.failed()) att->release();
  att = nullptr;
  --openAttachments;
}

// For example, server "db1" with database "/data/x.fdb" gives "db1:/data/x.fdb".
std::string ConnectParams::connectionString() const {
  return server.empty() ? database : server + ":" + database;
}

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) handle_ = std::move(other.handle_);
  return *this;
}

Attachment::~Attachment() = default;

Attachment Attachment::attached(void* att, const ConnectParams& params) {
  Attachment a;
  a.handle_ = std::make_shared<Handle>();
  a.handle_->att = static_cast<IAttachment*>(att);
  ++openAttachments;
  a.handle_->inProcess = params.server.empty() && params.local != ConnectParams::Local::Server;
  // Only an in-process path starting with '/' is checked and recorded. Anything else leaves `path`
  // empty, so fileGone then always returns false.
  if (!a.handle_->inProcess || !params.database.starts_with('/')) return a;  // an alias
  struct stat st {};
  if (::stat(params.database.c_str(), &st) != 0) {
    // The engine still had the database open under that name and joined it, though its
    // file was deleted or moved away: what is written here would be lost with it.
    const int error = errno;
    // The detach runs before the throw so the counter and the engine's attachment are not left
    // behind.
    a.handle_->detach();
    throw Error("I/O error for file \"" + params.database + "\": " + std::strerror(error));
  }
  a.handle_->path = params.database;
  a.handle_->device = st.st_dev;
  a.handle_->inode = st.st_ino;
  return a;
}

Attachment Attachment::open(const ConnectParams& params) {
  return attached(attachOrCreate(params, false, 0), params);
}

Attachment Attachment::unavailable(std::string reason) {
  Attachment a;
  a.handle_ = std::make_shared<Handle>();
  a.handle_->unavailableReason = std::move(reason);
  return a;
}

Attachment Attachment::create(const ConnectParams& params, int pageSize) {
  return attached(attachOrCreate(params, true, pageSize), params);
}

bool Attachment::isOpen() const {
  return handle_ && handle_->att;
}

bool Attachment::inProcess() const {
  return handle_ && handle_->inProcess;
}

// A file counts as gone when stat fails or when the path now leads to another device or inode than
// at opening.
bool Attachment::fileGone() const {
  if (!inProcess() || handle_->path.empty()) return false;
  struct stat st {};
  return ::stat(handle_->path.c_str(), &st) != 0 || st.st_dev != handle_->device ||
         st.st_ino != handle_->inode;
}

void Attachment::close() {
  if (!isOpen()) return;
  handle_->statements.release();
  Status st;
  // The lock keeps a Canceller from another thread from calling into the attachment while it
  // detaches.
  std::lock_guard lock(handle_->cancelMutex);
  handle_->att->detach(st.get());
  // A failed detach throws here, before the pointer is cleared, so the attachment stays open and
  // usable.
  st.check();
  handle_->att = nullptr;
  --openAttachments;
  handle_.reset();
}

void Attachment::keepStatements(std::size_t count, std::chrono::seconds maxAge) {
  if (!isOpen()) throw notConnected(handle_);
  handle_->statements.configure(count, maxAge);
}

void Attachment::releaseStatements() {
  if (handle_) handle_->statements.release();
}

std::size_t Attachment::keptStatements() const {
  return handle_ ? handle_->statements.size() : 0;
}

void Attachment::ping() {
  if (!isOpen()) throw notConnected(handle_);
  Status st;
  handle_->att->ping(st.get());
  st.check();
}

Attachment::Canceller Attachment::canceller() const {
  Canceller c;
  c.handle_ = handle_;
  return c;
}

bool Attachment::Canceller::cancel(Mode mode) const noexcept {
  // The handle is held only weakly; once every owner is gone there is nothing to cancel.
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
  handle_->statements.release();
  Status st;
  std::lock_guard lock(handle_->cancelMutex);
  handle_->att->dropDatabase(st.get());
  st.check();
  handle_->att = nullptr;
  --openAttachments;
  handle_.reset();
}

Transaction Attachment::begin(const TransactionOptions& o) {
  if (!isOpen()) throw notConnected(handle_);
  Status st;
  IXpbBuilder* tpb = util()->getXpbBuilder(st.get(), IXpbBuilder::TPB, nullptr, 0);
  st.check();
  tpb->insertTag(st.get(), o.readOnly ? isc_tpb_read : isc_tpb_write);
  // Read committed with record versions reads the latest committed version of a row instead of
  // waiting for a writer. Any other isolation starts a snapshot (concurrency) transaction.
  if (o.isolation == Isolation::ReadCommitted) {
    tpb->insertTag(st.get(), isc_tpb_read_committed);
    tpb->insertTag(st.get(), isc_tpb_rec_version);
  } else {
    tpb->insertTag(st.get(), isc_tpb_concurrency);
  }
  tpb->insertTag(st.get(), o.wait ? isc_tpb_wait : isc_tpb_nowait);
  // A lock timeout is sent only for waiting transactions, since a no-wait transaction fails at
  // once.
  if (o.wait && o.lockTimeout > 0) tpb->insertInt(st.get(), isc_tpb_lock_timeout, o.lockTimeout);
  st.check();
  ITransaction* tra = handle_->att->startTransaction(st.get(), tpb->getBufferLength(st.get()),
                                                     tpb->getBuffer(st.get()));
  // Errors from reading the buffer stay in `st` and are thrown after the builder is disposed.
  tpb->dispose();
  st.check();
  Transaction t;
  t.handle_ = handle_;
  t.tra_ = tra;
  return t;
}

void Attachment::execute(Transaction& tr, std::string_view sql) {
  preparePositional(tr, sql).execute(tr);
}

void shutdownClient() noexcept {
  Status st;
  IProvider* prov = master()->getDispatcher();
  // Shutdown reason fb_shutrsn_app_stopped, with no timeout given.
  prov->shutdown(st.get(), 0, fb_shutrsn_app_stopped);
  prov->release();
}

}  // namespace zb::db
