/*
 * Runs isql-style scripts through the API. splitScript cuts the text into statements, following
 * SET TERM and skipping over quotes and comments. runScript drops the tool's own commands,
 * performs COMMIT and ROLLBACK itself, executes the rest in the caller's transaction and commits
 * each DDL at once. It collects failures instead of throwing them. The remaining functions format
 * log lines and check the system tables for names by prefix.
 */
#include "common/db/script.h"

#include "common/text.h"

namespace zb::db {

namespace {

// The first `n` words of a statement, upper-cased and single-spaced, for recognising
// the commands the runner handles itself.
std::vector<std::string> leadingWords(std::string_view s, std::size_t n) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Stops after n words or at the end of text: ("  set  term ^ ;", 3) gives {"SET", "TERM", "^"}.
  while (words.size() < n) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n') ++j;
    words.push_back(toUpperAscii(s.substr(i, j - i)));
    i = j;
  }
  return words;
}

// Matches on the message text, so it depends on the wording of the server's error.
bool isMissingObject(const Error& e) {
  const std::string_view m = e.what();
  return m.find("does not exist") != std::string_view::npos ||
         m.find("not found") != std::string_view::npos ||
         m.find("not defined") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> splitScript(std::string_view in) {
  std::vector<std::string> out;
  std::string term = ";";
  std::string current;
  std::size_t i = 0;
  // Runs at each terminator and once more at the end, so a last statement without a terminator is
  // still returned.
  auto flush = [&]() {
    std::string_view t = trim(current);
    if (!t.empty()) {
      const auto w = leadingWords(t, 3);
      if (w.size() >= 3 && w[0] == "SET" && w[1] == "TERM") {
        term = w[2];  // "SET TERM ^ ;" ends with the old terminator; the new one is the third word
      } else {
        out.emplace_back(t);
      }
    }
    current.clear();
  };
  while (i < in.size()) {
    const char c = in[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      while (j < in.size() && in[j] != c) ++j;
      // A quote that is never closed takes the rest of the input into the statement.
      j = std::min(j + 1, in.size());  // doubled quotes simply reopen the literal
      current.append(in.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '-') {
      const std::size_t j = std::min(in.find('\n', i), in.size());
      // A comment before any statement text is dropped; a comment inside a statement is kept in
      // it.
      if (!trim(current).empty()) current.append(in.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      const std::size_t e = in.find("*/", i + 2);
      const std::size_t j = e == std::string_view::npos ? in.size() : e + 2;
      if (!trim(current).empty()) current.append(in.substr(i, j - i));
      i = j;
    } else if (in.compare(i, term.size(), term) == 0) {
      i += term.size();
      flush();
    } else {
      current += c;
      ++i;
    }
  }
  flush();
  return out;
}

std::string statementObject(std::string_view stmt) {
  stmt = trim(stmt);
  // Cuts at the first '(' or newline, whichever comes first: "create table t (a int)" gives
  // "CREATE TABLE T".
  stmt = stmt.substr(0, std::min(stmt.find('('), stmt.find('\n')));
  std::string out;
  for (const std::string& w : leadingWords(stmt, stmt.size())) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string skippedStatementLine(std::string_view who, const ScriptFailure& failure) {
  return std::string(who) + "\tSentencia omitida: " + statementObject(failure.statement) + "\t" +
         failure.message;
}

ScriptResult runScript(Attachment& att, Transaction& tr, std::string_view script,
                       const std::function<void(const ScriptFailure&)>& onFailure,
                       const TransactionOptions& options) {
  ScriptResult result;
  auto ensureActive = [&]() {
    // Assigns a new transaction whenever a COMMIT, ROLLBACK or DDL commit has ended the previous
    // one, so later statements still run.
    if (!tr.active()) tr = att.begin(options);
  };
  for (const std::string& stmt : splitScript(script)) {
    const auto w = leadingWords(stmt, 3);
    if (w.empty()) continue;
    // Commands of the interactive tool, not of the database.
    if (w[0] == "SET" && w.size() >= 2 &&
        (w[1] == "SQL" || w[1] == "AUTODDL" || w[1] == "NAMES" || w[1] == "ECHO" ||
         w[1] == "LIST" || w[1] == "BAIL" || w[1] == "WARNINGS")) {
      continue;
    }
    // The attachment is already open, so connecting or creating a database is skipped.
    if (w[0] == "CONNECT" || (w[0] == "CREATE" && w.size() >= 2 && w[1] == "DATABASE")) continue;
    if (w[0] == "COMMIT") {
      if (tr.active()) tr.commit();
      continue;
    }
    // Only a bare ROLLBACK or ROLLBACK WORK is handled here; forms such as ROLLBACK TO SAVEPOINT
    // go to the database.
    if (w[0] == "ROLLBACK" && (w.size() == 1 || w[1] == "WORK")) {
      if (tr.active()) tr.rollback();
      continue;
    }
    try {
      ensureActive();
      Statement s = att.preparePositional(tr, stmt);
      s.execute(tr);
      // Once the DDL is committed, the next statement starts a new transaction through
      // ensureActive.
      if (s.isDdl()) {
        try {
          tr.commit();
        } catch (const Error&) {
          // Deferred work failed at commit: the transaction stays open and must go.
          tr.rollbackQuietly();
          throw;
        }
      }
      ++result.executed;
    } catch (const Error& e) {
      // A statement that fails has no effect; earlier work of the transaction stays.
      if (w[0] == "DROP" && isMissingObject(e)) {
        ++result.executed;
        continue;
      }
      ++result.failed;
      ScriptFailure f{stmt, e.what()};
      if (onFailure) onFailure(f);
      result.failures.push_back(std::move(f));
    }
  }
  // Also runs when the last statement failed, so work done by earlier statements is committed.
  if (tr.active()) tr.commit();
  return result;
}

bool tablePresent(db::Attachment& att, db::Transaction& tr, std::string_view prefix) {
  db::Statement q = att.prepare(
      tr, "SELECT RDB$RELATION_NAME AS TABLA FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0");
  db::Cursor c = q.open(tr);
  std::vector<Value> row;
  // Scans every user relation and filters on the client; the name is trimmed because it can come
  // back blank-padded.
  while (c.next(row)) {
    const std::string* name = std::get_if<std::string>(&row.at(0));
    if (name && startsWithNoCase(trim(*name), prefix)) return true;
  }
  return false;
}

// Filtered by the server: an ERP database holds hundreds of procedures.
bool procedurePresent(db::Attachment& att, db::Transaction& tr, std::string_view prefix) {
  db::Statement q = att.prepare(tr,
                                "SELECT FIRST 1 RDB$PROCEDURE_NAME FROM RDB$PROCEDURES "
                                "WHERE UPPER(RDB$PROCEDURE_NAME) STARTING WITH :PREFIX");
  // STARTING WITH compares against the upper-cased name, so upper-casing the prefix makes the
  // match ignore case.
  q.set("PREFIX", toUpperAscii(prefix));
  return q.query(tr).rowCount() > 0;
}

}  // namespace zb::db
