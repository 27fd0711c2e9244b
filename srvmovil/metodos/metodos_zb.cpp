#include "srvmovil/metodos/metodos_zb.h"

#include <functional>
#include <map>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/text.h"
#include "srvmovil/metodos/connect_failures.h"

namespace zb {

TMetodosZB::~TMetodosZB() {
  // A session that ends leaves nothing half done: pending work is rolled back.
  rollbackAll();
  closeConnection();
}

void TMetodosZB::rollbackAll() noexcept {
  fdTrans.rollbackQuietly();
  fdTransOnLine.rollbackQuietly();
  fdTransMeta.rollbackQuietly();
}

void TMetodosZB::closeConnection() noexcept {
  {
    std::lock_guard lock(cancelMutex_);
    canceller_ = {};
  }
  unproven_ = false;
  if (!fdConexion.isOpen()) return;
  db::AttachmentPool::Lease lease{std::move(fdConexion), std::move(connectionKey_)};
  fdConexion = db::Attachment();
  // A transaction whose rollback failed still holds the attachment: it is not reusable.
  if (fdTrans.active() || fdTransOnLine.active() || fdTransMeta.active()) return;
  try {
    attachmentPool().giveBack(std::move(lease));
  } catch (...) {
  }
}

void TMetodosZB::setConnection(db::AttachmentPool::Lease lease) {
  fdConexion = std::move(lease.attachment);
  connectionKey_ = std::move(lease.key);
  unproven_ = lease.reused;
  std::lock_guard lock(cancelMutex_);
  canceller_ = fdConexion.canceller();
}

void TMetodosZB::beginCall(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(cancelMutex_);
    cancelled_ = false;
    callDeadline_ = deadline;
  }
  // A transaction kept from the last call (an open ticket) must not go on in a database file
  // deleted or replaced meanwhile: what it wrote and committed would be lost with the old
  // file. It is given up, as a failed call would, and the next one starts afresh.
  if (keepOpen_ && fdConexion.fileGone()) {
    rollbackAll();
    {
      std::lock_guard lock(cancelMutex_);
      canceller_ = {};
    }
    fdConexion = db::Attachment();  // detached, not given back: its file is gone
    connectionKey_.clear();
    keepOpen_ = false;
    heldAcrossCalls_.set(false);
  }
}

void TMetodosZB::cancelRunningCall(bool abort) noexcept {
  std::lock_guard lock(cancelMutex_);
  cancelled_ = true;
  canceller_.cancel(abort ? db::Attachment::Canceller::Mode::Abort
                          : db::Attachment::Canceller::Mode::Raise);
}

bool TMetodosZB::Conectar() {
  try {
    settings = leerClavesConexion();
  } catch (const std::exception& e) {
    rollbackAll();
    closeConnection();
    fdConexion = db::Attachment::unavailable(e.what());
    connectFailures().failed(currentSettings().BaseDatos, oneLine(e.what()));
    return false;
  }
  try {
    rollbackAll();
    closeConnection();
    keepOpen_ = false;
    // No round trip before the work: its first transaction proves the attachment (begin),
    // and only then is the connection a success.
    attach(db::AttachmentPool::Take::Unproven);
    if (!unproven_) connectFailures().succeeded();
    return true;
  } catch (const std::exception& e) {
    connectFailed(e);
    return false;
  }
}

void TMetodosZB::attach(db::AttachmentPool::Take take) {
  auto watch = [this](const db::Attachment& candidate) {
    std::lock_guard lock(cancelMutex_);
    if (cancelled_) throw db::Error("operation was cancelled", {db::codes::cancelled});
    canceller_ = candidate.canceller();
  };
  db::ConnectParams params = settings.connectParams(true);
  // Opening cannot be cancelled: a server that takes the connection and never answers
  // must not hold the call past its deadline.
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(cancelMutex_);
    deadline = callDeadline_;
  }
  const auto left = std::chrono::ceil<std::chrono::seconds>(
      deadline - std::min(deadline, std::chrono::steady_clock::now()));
  if (left < std::chrono::seconds(params.connectTimeoutSeconds))
    params.connectTimeoutSeconds = std::max<int>(1, static_cast<int>(left.count()));
  setConnection(attachmentPool().acquire(params, watch, take));
}

void TMetodosZB::connectFailed(const std::exception& e) {
  metrics::serverMetrics().databaseErrors.add({"connect"});
  fdConexion = db::Attachment::unavailable(e.what());
  connectFailures().failed(settings.BaseDatos, oneLine(e.what()));
}

void TMetodosZB::Desconectar() {
  if (!fdConexion.isOpen()) return;
  // Closing commits: this is how methods that never commit make their work durable.
  for (db::Transaction* t : {&fdTrans, &fdTransOnLine, &fdTransMeta})
    if (t->active()) t->commit();
  closeConnection();
  keepOpen_ = false;
}

bool TMetodosZB::ConexionBD() {
  if (!Conectar()) return false;
  try {
    // Whether the database answers: a kept attachment has not been asked yet.
    if (unproven_) firstRoundTrip([this] { fdConexion.ping(); });
  } catch (const std::exception& e) {
    // A new attachment that could not be opened was counted as such already.
    if (fdConexion.isOpen()) {
      closeConnection();
      connectFailed(e);
    }
    return false;
  }
  Desconectar();
  return true;
}

void TMetodosZB::endCall() {
  const bool active = fdTrans.active() || fdTransOnLine.active() || fdTransMeta.active();
  if (active && !keepOpen_) rollbackAll();
  heldAcrossCalls_.set(active && keepOpen_);
}

void TMetodosZB::firstRoundTrip(const std::function<void()>& roundTrip) {
  if (!unproven_) return roundTrip();
  unproven_ = false;
  try {
    attachmentPool().firstUse(fdConexion, roundTrip);
    connectFailures().succeeded();
    return;
  } catch (const db::Error& e) {
    if (!db::isConnectionLost(e)) throw;
  }
  // Broken while it waited in the pool (server restarted, attachment ended by an
  // administrator) and nothing done on it yet: the call starts again, once, on a new one.
  fdConexion = db::Attachment();
  try {
    attach(db::AttachmentPool::Take::New);
  } catch (const std::exception& e) {
    connectFailed(e);
    throw;
  }
  connectFailures().succeeded();
  roundTrip();
}

db::Transaction TMetodosZB::begin(const db::TransactionOptions& options) {
  db::Transaction started;
  firstRoundTrip([&] { started = fdConexion.begin(options); });
  return started;
}

void TMetodosZB::beginFresh() {
  if (fdTrans.active()) fdTrans.commit();
  fdTrans = begin();
}

db::Transaction& TMetodosZB::trans() {
  if (!fdTrans.active()) fdTrans = begin();
  return fdTrans;
}

void TMetodosZB::executeAutoCommit(std::string_view sql,
                                   const std::vector<std::pair<std::string, Value>>& params) {
  auto run = [&](db::Transaction& tr) {
    db::Statement s = fdConexion.prepare(tr, sql);
    for (const auto& [name, value] : params) s.set(name, value);
    s.execute(tr);
  };
  if (fdTrans.active()) {
    run(fdTrans);
    return;
  }
  db::Transaction own = begin();
  run(own);
  own.commit();
}

int TMetodosZB::applyCachedChanges(std::string_view method, std::string_view table,
                                   const DataSet& rows,
                                   const std::vector<std::string>& keyColumns) {
  db::Transaction& tr = trans();
  const std::string tableName = db::checkedIdentifier(table);
  const auto& cols = rows.columns();
  std::vector<std::size_t> keys;
  for (const std::string& k : keyColumns) keys.push_back(rows.columnIndex(k));
  auto isKey = [&](std::size_t i) { return std::find(keys.begin(), keys.end(), i) != keys.end(); };

  // One prepared statement per distinct shape of change, reused across rows.
  std::map<std::string, db::Statement> prepared;
  auto statementFor = [&](const std::string& sql) -> db::Statement& {
    auto it = prepared.find(sql);
    if (it == prepared.end())
      it = prepared.emplace(sql, fdConexion.preparePositional(tr, sql)).first;
    return it->second;
  };
  auto keyWhere = [&](std::vector<std::size_t>& order) {
    std::string w;
    for (std::size_t k : keys) {
      w += (w.empty() ? " WHERE " : " AND ") + db::checkedIdentifier(cols[k].name) + " = ?";
      order.push_back(k);
    }
    return w;
  };

  int refused = 0;
  for (const Row& row : rows.rows()) {
    if (row.state == RowState::Unchanged) continue;
    try {
      std::string sql;
      std::vector<std::size_t> order;
      const std::vector<Value>& keyValues =
          row.state == RowState::Inserted || row.original.empty() ? row.values : row.original;
      std::vector<const Value*> args;
      if (row.state == RowState::Inserted) {
        std::string names, marks;
        for (std::size_t i = 0; i < cols.size(); ++i) {
          if (isNull(row.values[i])) continue;  // leave defaults and triggers to the database
          names += (names.empty() ? "" : ", ") + db::checkedIdentifier(cols[i].name);
          marks += marks.empty() ? "?" : ", ?";
          args.push_back(&row.values[i]);
        }
        sql = "INSERT INTO " + tableName + " (" + names + ") VALUES (" + marks + ")";
      } else if (row.state == RowState::Modified) {
        if (keys.empty()) throw std::runtime_error("no key to update " + tableName);
        std::string sets;
        for (std::size_t i = 0; i < cols.size(); ++i) {
          if (isKey(i)) continue;
          if (!row.original.empty() && row.original[i] == row.values[i]) continue;
          sets += (sets.empty() ? "" : ", ") + db::checkedIdentifier(cols[i].name) + " = ?";
          args.push_back(&row.values[i]);
        }
        if (sets.empty()) continue;
        sql = "UPDATE " + tableName + " SET " + sets + keyWhere(order);
        for (std::size_t k : order) args.push_back(&keyValues[k]);
      } else {
        if (keys.empty()) throw std::runtime_error("no key to delete from " + tableName);
        sql = "DELETE FROM " + tableName + keyWhere(order);
        for (std::size_t k : order) args.push_back(&keyValues[k]);
      }
      db::Statement& s = statementFor(sql);
      for (std::size_t i = 0; i < args.size(); ++i) s.set(i, *args[i]);
      s.execute(tr);
    } catch (const std::exception& e) {
      ++refused;
      log(std::string(method) + "\tError:" + e.what());
    }
  }
  return refused;
}

const DataSet& TMetodosZB::firstDataSet(const DataSetList& list) {
  if (list.empty()) throw std::out_of_range("List index out of bounds (0)");
  return list.front();
}

}  // namespace zb
