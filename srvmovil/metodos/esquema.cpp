// Schema installation: the presence check, the families' validators and the server's own
// tables.

#include "srvmovil/metodos/esquema.h"

#include <algorithm>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/db/script.h"
#include "common/text.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"

namespace zb {
namespace {

// The statement's text before its first parenthesis, upper-cased, single-spaced.
std::string statementHead(std::string_view stmt) {
  std::string out;
  for (char c : stmt.substr(0, stmt.find('('))) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return toUpperAscii(trim(out));
}

// Whether this run created `table`: its CREATE TABLE did not fail. When two installations
// meet, only the one whose statement succeeded counts as the creator.
bool created(const db::ScriptResult& run, std::string_view table) {
  const std::string head = "CREATE TABLE " + std::string(table);
  for (const db::ScriptFailure& f : run.failures)
    if (statementHead(f.statement) == head) return false;
  return true;
}

// Why the marker table is still missing after the scripts ran: the failure of the statement
// that creates it, else the first failure.
std::string missingMarkerReason(std::string_view marker,
                                const std::vector<db::ScriptFailure>& failures) {
  const std::string head = "CREATE TABLE " + toUpperAscii(marker);
  const db::ScriptFailure* cause = failures.empty() ? nullptr : &failures.front();
  for (const db::ScriptFailure& f : failures)
    if (statementHead(f.statement) == head) cause = &f;
  std::string reason = "No se creó la tabla " + std::string(marker) + ".";
  if (cause) reason += " " + cause->message;
  return reason;
}

// The body of a CREATE OR ALTER PROCEDURE statement as the database keeps it: what follows
// the line that holds only AS.
std::string_view procedureBody(std::string_view stmt) {
  std::size_t start = 0;
  while (start < stmt.size()) {
    const std::size_t end = std::min(stmt.find('\n', start), stmt.size());
    if (equalsNoCase(trim(stmt.substr(start, end - start)), "AS")) return trim(stmt.substr(end));
    start = end + 1;
  }
  return {};
}

std::string withoutCarriageReturns(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// A procedure as the group's scripts leave it: its last CREATE OR ALTER, which holds the
// real body (the earlier one only declares it for the objects in between).
struct CarriedProcedure {
  std::string name;
  std::string statement;
};

std::vector<CarriedProcedure> carriedProcedures(const SchemaGroup& group) {
  constexpr std::string_view head = "CREATE OR ALTER PROCEDURE ";
  std::vector<CarriedProcedure> out;
  for (std::string_view script : group.scripts) {
    for (std::string& stmt : db::splitScript(script)) {
      const std::string object = db::statementObject(stmt);
      if (!object.starts_with(head)) continue;
      std::string name = object.substr(head.size());
      name = name.substr(0, name.find(' '));
      auto same = [&](const CarriedProcedure& p) { return p.name == name; };
      if (auto it = std::find_if(out.begin(), out.end(), same); it != out.end())
        it->statement = std::move(stmt);
      else
        out.push_back({std::move(name), std::move(stmt)});
    }
  }
  return out;
}

std::int64_t readVersion(db::Attachment& att, db::Transaction& tr, const RequiredVersion& v) {
  db::Statement q = att.prepare(tr, v.query);
  db::Cursor c = q.open(tr);
  std::vector<Value> row;
  if (!c.next(row)) return 0;
  const std::size_t col = [&] {
    const auto& cols = c.columns();
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (equalsNoCase(cols[i].name, v.column)) return i;
    throw std::out_of_range("Field '" + std::string(v.column) + "' not found");
  }();
  const Value& value = row.at(col);
  return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) : 0;
}

}  // namespace

// A group is installed once, by its marker; a procedure body changed since then reaches the
// database here. Each procedure of the group's scripts whose installed body differs from the
// carried one is replaced by it; procedures missing from the database are not made here.
void TMetodosZB::updateProcedures(const SchemaGroup& group) {
  const std::string prefix = std::string(group.method) + "\t";
  db::Statement source = fdConexion.prepare(fdTrans,
                                            "SELECT RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES "
                                            "WHERE RDB$PROCEDURE_NAME = :NOMBRE");
  for (const CarriedProcedure& p : carriedProcedures(group)) {
    const DataSet installed = source.set("NOMBRE", p.name).query(fdTrans);
    if (installed.rowCount() == 0) continue;
    const std::string body =
        valueToText(installed.value(installed.rows().front(), "RDB$PROCEDURE_SOURCE"));
    if (trim(withoutCarriageReturns(body)) == withoutCarriageReturns(procedureBody(p.statement)))
      continue;
    if (fdTransMeta.active()) fdTransMeta.commit();
    fdTransMeta = begin();
    const db::ScriptResult run = db::runScript(
        fdConexion, fdTransMeta, "SET TERM ^ ;\n" + p.statement + "^\n",
        [&](const db::ScriptFailure& f) { log(db::skippedStatementLine(group.method, f)); });
    if (run.failed == 0) log(prefix + "Procedimiento actualizado: " + p.name);
  }
}

std::int32_t TMetodosZB::validateSchema(const SchemaGroup& group) {
  const std::string prefix = std::string(group.method) + "\t";
  try {
    Conectar();  // a failure shows as "not connected" on the first statement
    beginFresh();
    if (!group.precondition.empty() && !db::tablePresent(fdConexion, fdTrans, group.precondition)) {
      log(prefix + std::string(group.preconditionMissing));
      return schemaCode::kPreconditionMissing;
    }
    if (db::tablePresent(fdConexion, fdTrans, group.marker)) {
      if (group.version &&
          readVersion(fdConexion, fdTrans, *group.version) != group.version->value) {
        log(prefix + std::string(group.version->message));
        return schemaCode::kOtherVersion;
      }
      updateProcedures(group);
      log(prefix + "Validado.");
      return schemaCode::kPresent;
    }
    // Each script in a transaction of its own on the script transaction; statements that
    // fail (objects a concurrent installation made first) are skipped by the runner.
    std::vector<db::ScriptFailure> failures;
    for (std::string_view script : group.scripts) {
      if (fdTransMeta.active()) fdTransMeta.commit();
      fdTransMeta = begin();
      db::ScriptResult run = db::runScript(
          fdConexion, fdTransMeta, script,
          [&](const db::ScriptFailure& f) { log(db::skippedStatementLine(group.method, f)); });
      if (fdTransMeta.active()) fdTransMeta.commit();
      failures.insert(failures.end(), run.failures.begin(), run.failures.end());
    }
    // Skipped statements are normal, a missing marker is not: the group is not there (the
    // connected user may not create tables, for one) and the handheld must not go on.
    beginFresh();
    if (!db::tablePresent(fdConexion, fdTrans, group.marker))
      throw std::runtime_error(missingMarkerReason(group.marker, failures));
    log(prefix + std::string(group.installedText));
    return schemaCode::kInstalled;
  } catch (const std::exception& e) {
    log(errorLineWithClass(group.method, e));
    return schemaCode::kError;
  }
}

ServerTablesResult installServerTables(ConfigBD& config) {
  using State = ServerTablesResult::State;
  try {
    db::Attachment& att = config.fdConexion();
    db::Transaction& tr = config.fdTrans();
    if (!tr.active()) tr = att.begin();
    // Each table on its own: the price checker's configuration program may have made
    // ZEBRIK_SRVAPP_CONFIG alone, and the user tables must still be created then.
    bool missing = false;
    bool usuariosMissing = false;
    for (std::string_view table : tablasServidor) {
      const bool present = db::tablePresent(att, tr, table);
      missing = missing || !present;
      if (table == "ZEBRIK_SRVAPP_USUARIOS") usuariosMissing = !present;
    }
    if (!missing) return {State::present, {}};

    db::Transaction meta = att.begin();
    const db::ScriptResult run =
        db::runScript(att, meta, sql::script("servidor.sql"), [](const db::ScriptFailure& f) {
          log(db::skippedStatementLine("CargarMetadatosServidor", f));
        });
    log("Se cargo Metadatos del servidor.");
    if (meta.active()) meta.commit();
    {
      db::Transaction check = att.begin({.readOnly = true});
      for (std::string_view table : tablasServidor)
        if (!db::tablePresent(att, check, table))
          return {State::failed, missingMarkerReason(table, run.failures)};
    }

    // The administrator is seeded only with a user table made now: on an existing one it
    // may have been removed on purpose.
    if (usuariosMissing && created(run, "ZEBRIK_SRVAPP_USUARIOS")) {
      db::Transaction seed = att.begin();
      db::Statement ins =
          att.prepare(seed,
                      "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) "
                      "VALUES (-1, 'SYSDBA', :PASS)");
      ins.set("PASS", currentSettings().PassSYSDBA);
      ins.execute(seed);
      seed.commit();
    }
    return {State::created, {}};
  } catch (const std::exception& e) {
    return {State::failed, e.what()};
  }
}

bool CargarMetadatosServidor(ConfigBD& config) {
  return installServerTables(config).state != ServerTablesResult::State::failed;
}

}  // namespace zb
