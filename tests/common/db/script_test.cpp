/*
 * Checks how SQL scripts are cut into statements and then run one at a time against a scratch
 * database. splitScript returns the statements without their terminators, comments or SET TERM
 * lines. runScript runs them on an attachment through the given transaction, hands each failed
 * statement to a callback and counts the failures.
 */
#include "common/db/script.h"

#include <gtest/gtest.h>

#include "tests/support/test_database.h"

namespace zb::db {
namespace {

TEST(Script, SplitsOnTheCurrentTerminatorOnly) {
  // Semicolons inside line comments, block comments and quoted text do not split, and after SET
  // TERM ^ the semicolons inside a procedure body do not either. The last statement needs no
  // terminator, and the doubled quote stays doubled.
  const auto s = splitScript(
      "-- comment; with a terminator\n"
      "CREATE TABLE T (A VARCHAR(10) DEFAULT ';');\n"
      "/* block; comment */\n"
      "SET TERM ^ ;\n"
      "CREATE PROCEDURE P AS BEGIN INSERT INTO T VALUES ('x;y'); END^\n"
      "SET TERM ; ^\n"
      "INSERT INTO T VALUES ('it''s');");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "CREATE TABLE T (A VARCHAR(10) DEFAULT ';')");
  EXPECT_EQ(s[1], "CREATE PROCEDURE P AS BEGIN INSERT INTO T VALUES ('x;y'); END");
  EXPECT_EQ(s[2], "INSERT INTO T VALUES ('it''s')");
}

TEST(Script, RunsSkipsFailuresAndSeesEarlierObjects) {
  test::TempDatabase db = test::emptyDatabase();
  Attachment att = db.open();
  Transaction tr;
  std::vector<std::string> reported;
  // Generator G_T is set to 100, so the trigger turns each ID of -1 into 101 and then 102. The
  // DROP of a missing table is not among the two counted failures, and the later statements still
  // run after each failure.
  const ScriptResult r =
      runScript(att, tr,
                "SET SQL DIALECT 3;\n"
                "DROP TABLE NO_EXISTE;\n"
                "CREATE GENERATOR G_T;\n"
                "SET GENERATOR G_T TO 100;\n"
                "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, N VARCHAR(20));\n"
                "CREATE TABLE T (ID INTEGER);\n"  // fails: exists
                "SET TERM ^ ;\n"
                "CREATE TRIGGER T_BI FOR T BEFORE INSERT AS\n"
                "BEGIN\n"
                "  IF (NEW.ID = -1) THEN NEW.ID = GEN_ID(G_T, 1);\n"
                "END^\n"
                "SET TERM ; ^\n"
                "INSERT INTO T (ID, N) VALUES (-1, 'año');\n"
                "INSERT INTO NO_EXISTE VALUES (1);\n"
                "INSERT INTO T (ID, N) VALUES (-1, 'dos');\n",
                [&](const ScriptFailure& f) { reported.push_back(f.statement); });
  EXPECT_EQ(r.failed, 2);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "CREATE TABLE T (ID INTEGER)");
  EXPECT_EQ(reported[1], "INSERT INTO NO_EXISTE VALUES (1)");
  // The script leaves the transaction ended, and a fresh transaction sees its rows, so its work
  // was kept.
  EXPECT_FALSE(tr.active());
  Transaction q = att.begin();
  DataSet ds = att.prepare(q, "SELECT ID, N FROM T ORDER BY ID").query(q);
  ASSERT_EQ(ds.rowCount(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(ds.rows()[0].values[0]), 101);
  EXPECT_EQ(std::get<std::string>(ds.rows()[0].values[1]), "año");
  EXPECT_EQ(std::get<std::int64_t>(ds.rows()[1].values[0]), 102);
}

}  // namespace
}  // namespace zb::db
