#pragma once
// Runs SQL scripts as the isql tool would, through the API: the terminator set by
// SET TERM, comments, SET SQL DIALECT and transaction commands are handled here.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/firebird.h"

namespace zb::db {

struct ScriptFailure {
  std::string statement;  // the statement text, as in the script
  std::string message;    // the database's message
};

struct ScriptResult {
  int executed = 0;
  int failed = 0;
  std::vector<ScriptFailure> failures;
};

// Splits a script into statements (SET TERM changes the terminator; comments and
// quoted text never end a statement). Statements come back without their terminator.
std::vector<std::string> splitScript(std::string_view script);

// What a statement makes or changes, as its first line names it (up to its first
// parenthesis, single-spaced): "CREATE TABLE ZEBRIK_RM_DOCTO", "CREATE OR ALTER PROCEDURE
// ZEBRIK_CONS_PRE_APP_EXT". For the log line of a skipped statement.
std::string statementObject(std::string_view stmt);

// The log line of a statement an installation skipped: `who`, a tab, "Sentencia omitida: ",
// the statement's object, a tab and the database's reason.
std::string skippedStatementLine(std::string_view who, const ScriptFailure& failure);

// Runs every statement of `script` in `tr` (started when inactive, left committed at the
// end). Each DDL statement is committed through the API at once, so later statements see
// the objects it made. A failing statement is counted, reported to `onFailure` when set,
// and skipped; a DROP of an object that does not exist is not a failure.
ScriptResult runScript(Attachment& att, Transaction& tr, std::string_view script,
                       const std::function<void(const ScriptFailure&)>& onFailure = {},
                       const TransactionOptions& options = {});

// Whether a user table (or view) whose name begins with `prefix`, ignoring case, exists.
bool tablePresent(Attachment& att, Transaction& tr, std::string_view prefix);
// Whether a stored procedure whose name begins with `prefix`, ignoring case, exists.
bool procedurePresent(Attachment& att, Transaction& tr, std::string_view prefix);

}  // namespace zb::db
