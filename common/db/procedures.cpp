/*
 * Builds SQL text for generator and procedure calls by name and runs it as positional statements.
 * Names are spliced into the text after checkedIdentifier accepts them, and argument values go
 * only as parameters.
 */
#include "common/db/procedures.h"

#include <string>
#include <utility>
#include <variant>

#include "common/db/error.h"

namespace zb::db {

std::string checkedIdentifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Caps the length at 63 and needs a leading letter: "GEN_DOC$1" passes, while "1GEN", "A-B" or
  // "" throw.
  bool ok = !name.empty() && name.size() <= 63 && letter(name[0]);
  for (char c : name) ok = ok && (letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$');
  if (!ok) throw Error("invalid identifier '" + std::string(name) + "'");
  return std::string(name);
}

std::int64_t nextValue(Attachment& att, Transaction& tr, std::string_view generator,
                       std::int64_t step) {
  Statement s = att.preparePositional(tr, "SELECT GEN_ID(" + checkedIdentifier(generator) + ", " +
                                              std::to_string(step) + ") FROM RDB$DATABASE");
  s.execute(tr);
  // std::get throws if the single returned value is not held as an int64.
  return std::get<std::int64_t>(s.returned().at(0));
}

namespace {
std::string placeholders(std::size_t n) {
  std::string s;
  // For n = 3 this yields "?, ?, ?"; for n = 0 it yields "".
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}
}  // namespace

DataSet selectProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                        const std::vector<Value>& args, std::string name) {
  std::string sql = "SELECT * FROM ";
  sql += checkedIdentifier(procedure);
  // Arguments of a selectable procedure go in parentheses, which are left out entirely when there
  // are none.
  if (!args.empty()) sql.append("(").append(placeholders(args.size())).append(")");
  Statement s = att.preparePositional(tr, sql);
  for (std::size_t i = 0; i < args.size(); ++i) s.set(i, args[i]);
  return s.query(tr, std::move(name));
}

DataSet executeProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                         const std::vector<Value>& args) {
  std::string sql = "EXECUTE PROCEDURE ";
  sql += checkedIdentifier(procedure);
  // EXECUTE PROCEDURE takes its arguments after a space, without parentheses.
  if (!args.empty()) sql.append(" ").append(placeholders(args.size()));
  Statement s = att.preparePositional(tr, sql);
  for (std::size_t i = 0; i < args.size(); ++i) s.set(i, args[i]);
  s.execute(tr);
  DataSet ds(std::string{procedure});
  for (const Column& c : s.columns()) ds.addColumn(c);
  // Output parameters fill one row; a procedure without outputs yields a data set with no columns
  // and no rows.
  if (!s.columns().empty()) ds.appendRow().values = s.returned();
  return ds;
}

}  // namespace zb::db
