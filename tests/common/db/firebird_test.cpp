/*
 * Tests the Firebird access layer against real temporary databases: exact round trips of every
 * column type with the column metadata read back, Latin1 storage and case- and accent-insensitive
 * search, truncation and unique-key errors, transaction isolation, the kept-statement cache, blobs
 * repeated across joined rows, named parameters, generators and procedures, and login with roles
 * over TCP. Each test follows the same path: open an Attachment, begin a Transaction, prepare a
 * Statement, set parameters by name, then execute it or query it into a DataSet and commit. Tests
 * on TIPOS share one schema through typesDatabase.
 */
#include "common/db/firebird.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/db/script.h"
#include "tests/support/test_database.h"

namespace zb::db {
namespace {

// One column per type. The NUMERIC columns differ in precision and scale so that the metadata
// checks below see three different field types (FmtBCD, BCD, Currency). OC uses the OCTETS
// character set, so it reads back as bytes rather than text.
const char* typesDdl =
    "CREATE TABLE TIPOS (ID INTEGER NOT NULL PRIMARY KEY, SI SMALLINT, BI BIGINT,"
    " N185 NUMERIC(18,5), N152 NUMERIC(15,2), N42 NUMERIC(4,2), D DOUBLE PRECISION, F FLOAT,"
    " C CHAR(5), V VARCHAR(30), B BOOLEAN, BL BLOB SUB_TYPE 0, M BLOB SUB_TYPE TEXT,"
    " FE DATE, HO TIME, TS TIMESTAMP, OC CHAR(4) CHARACTER SET OCTETS)";

// Builds the database from typesDdl through freshDatabase, passing a label and a setup callback.
// The default-constructed Transaction is handed to runScript, which runs the DDL in it.
test::TempDatabase typesDatabase() {
  return test::freshDatabase("types-v1", [](Attachment& att) {
    Transaction tr;
    runScript(att, tr, typesDdl);
  });
}

TEST(Firebird, EveryTypeRoundTripsExactly) {
  auto db = typesDatabase();
  Attachment att = db.open();
  Transaction tr = att.begin();
  // Values sit at the edges of each type. -32768 is the smallest SMALLINT, 9007199254740993 is
  // 2^53+1, and -9999 at scale 2 is the widest value NUMERIC(4,2) holds. The memo is longer than
  // 65535 bytes, and the timestamp carries fractional seconds.
  const std::vector<std::pair<std::string, Value>> values = {
      {"SI", std::int64_t{-32768}},
      {"BI", std::int64_t{9007199254740993}},  // not representable as a double
      {"N185", Decimal{-1234567890123456789, 5}},
      {"N152", Decimal{1234567890123, 2}},
      {"N42", Decimal{-9999, 2}},
      {"D", 0.1},
      {"F", 1.5},
      {"C", std::string("ñá")},
      {"V", std::string("Café ÑANDÚ")},
      {"B", true},
      {"BL", Bytes{std::string("\x00\x01\xff", 3)}},
      {"M", std::string(70000, 'x') + "ñ"},
      {"FE", Date::fromYmd(2026, 2, 28)},
      {"HO", Time::fromHms(23, 59, 58, 1234)},
      {"TS", Timestamp{Date::fromYmd(1899, 12, 30), Time::fromHms(0, 0, 1, 9999)}},
      {"OC", Bytes{std::string("\x01\x02\x03\x04", 4)}},
  };
  Statement ins =
      att.prepare(tr,
                  "INSERT INTO TIPOS VALUES (:ID, :SI, :BI, :N185, :N152, :N42, :D, :F, "
                  ":C, :V, :B, :BL, :M, :FE, :HO, :TS, :OC)");
  // The SQL says :ID but "id" is set here, so parameter names are matched without regard to case.
  ins.set("id", std::int64_t{1});
  for (const auto& [name, v] : values) ins.set(name, v);
  ins.execute(tr);
  EXPECT_EQ(ins.affectedRows(), 1u);
  // Only ID is set again after clearing, which makes the second row null in every other column.
  ins.clearParameters();
  ins.set("ID", std::int64_t{2});
  ins.execute(tr);  // every other column null
  tr.commit();

  Transaction rd = att.begin();
  DataSet ds = att.prepare(rd, "SELECT * FROM TIPOS ORDER BY ID").query(rd, "fdVarias");
  ASSERT_EQ(ds.rowCount(), 2u);
  EXPECT_EQ(ds.name(), "fdVarias");
  const Row& row = ds.rows()[0];
  for (const auto& [name, v] : values) {
    Value expected = v;
    // C is CHAR(5), so the database pads the value. The expected value stays the same because
    // reading trims the blanks back off.
    if (name == "C") expected = std::string("ñá");  // trailing blanks of CHAR are dropped
    EXPECT_EQ(ds.value(row, name), expected) << name;
  }
  // Starts at 1 to skip ID, which is not null in row two.
  for (std::size_t i = 1; i < ds.columns().size(); ++i)
    EXPECT_TRUE(isNull(ds.rows()[1].values[i])) << ds.columns()[i].name;

  // Column metadata the envelope relies on.
  auto col = [&](const char* n) { return ds.columns()[ds.columnIndex(n)]; };
  EXPECT_EQ(col("ID").type, FieldType::Int32);
  EXPECT_FALSE(col("ID").nullable);
  EXPECT_EQ(col("SI").type, FieldType::Int16);
  // The reported type follows precision and scale: NUMERIC(18,5) gives FmtBCD, NUMERIC(15,2) gives
  // BCD, and NUMERIC(4,2) gives Currency.
  EXPECT_EQ(col("N185").type, FieldType::FmtBCD);
  EXPECT_EQ(col("N185").scale, 5);
  EXPECT_EQ(col("N152").type, FieldType::BCD);
  // The reported precision is 18, not the declared 15.
  EXPECT_EQ(col("N152").precision, 18);
  EXPECT_EQ(col("N42").type, FieldType::Currency);
  EXPECT_EQ(col("C").type, FieldType::AnsiString);
  EXPECT_TRUE(col("C").fixedLen);
  EXPECT_EQ(col("C").size, 5);
  EXPECT_EQ(col("V").size, 30);
  EXPECT_TRUE(col("V").nullable);
  EXPECT_EQ(col("M").type, FieldType::Memo);
  EXPECT_TRUE(col("M").blobData);
  EXPECT_EQ(col("BL").type, FieldType::Blob);
  EXPECT_EQ(col("TS").type, FieldType::DateTimeStamp);
  EXPECT_EQ(col("OC").type, FieldType::ByteString);
  EXPECT_EQ(col("V").originTable, "TIPOS");
}

TEST(Firebird, TextIsStoredAsLatin1AndSearchIgnoresCaseAndAccents) {
  auto db = typesDatabase();
  Attachment att = db.open();
  Transaction tr = att.begin();
  att.prepare(tr, "INSERT INTO TIPOS (ID, V) VALUES (1, :V)")
      .set("V", std::string("CAFÉ DE OLLA ÑANDÚ"))
      .execute(tr);
  Statement q = att.prepare(tr,
                            "SELECT OCTET_LENGTH(V) L FROM TIPOS WHERE V COLLATE ES_ES_CI_AI "
                            "CONTAINING :T");
  // The search text is lower case and unaccented, yet it matches because of the ES_ES_CI_AI
  // collation together with CONTAINING.
  q.set("T", std::string("cafe de olla"));
  DataSet ds = q.query(tr);
  ASSERT_EQ(ds.rowCount(), 1u);
  // The stored text has 18 characters and takes 18 octets, so each accented letter takes one byte.
  // A UTF-8 column would give 21 here.
  EXPECT_EQ(std::get<std::int64_t>(ds.rows()[0].values[0]), 18);
}

TEST(Firebird, LongerTextThanDeclaredIsRefusedByTheDatabase) {
  auto db = typesDatabase();
  Attachment att = db.open();
  Transaction tr = att.begin();
  Statement s = att.prepare(tr, "INSERT INTO TIPOS (ID, C) VALUES (1, :C)");
  // This is 15 characters for a CHAR(5) column. The database itself refuses the value, with a
  // message naming truncation and a nonzero primary code.
  s.set("C", std::string("demasiado largo"));
  try {
    s.execute(tr);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
    EXPECT_NE(e.primaryCode(), 0);
  }
}

TEST(Firebird, TransactionsAreIndependentAndRollBackWhenDropped) {
  auto db = typesDatabase();
  Attachment att = db.open();
  {
    Transaction a = att.begin();
    att.execute(a, "INSERT INTO TIPOS (ID) VALUES (1)");
  }  // destroyed while active: rolled back
  Transaction b = att.begin();
  Transaction c = att.begin();
  att.execute(b, "INSERT INTO TIPOS (ID) VALUES (2)");
  auto count = [&](Transaction& t) {
    Statement s = att.prepare(t, "SELECT COUNT(*) FROM TIPOS");
    s.execute(t);
    return std::get<std::int64_t>(s.returned().at(0));
  };
  // c does not see b's uncommitted insert.
  EXPECT_EQ(count(c), 0);
  b.commit();
  EXPECT_EQ(count(c), 1);  // read committed
  // A unique-key error carries its code, and the transaction stays usable.
  try {
    att.execute(c, "INSERT INTO TIPOS (ID) VALUES (2)");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.hasCode(codes::uniqueKey)) << e.what();
  }
  // The failed insert left c usable, and the count is still the committed row from b.
  EXPECT_EQ(count(c), 1);
}

TEST(Firebird, KeptStatementsServeTheSameTextAgainButNeverTwoUsersOrAnOldDefinition) {
  auto db = test::emptyDatabase();
  Attachment att = db.open();
  att.keepStatements(8, std::chrono::seconds(60));
  Transaction tr = att.begin();
  att.execute(tr, "CREATE TABLE T (A INTEGER)");
  tr.commit();
  EXPECT_EQ(att.keptStatements(), 0u);  // definitions are never kept
  // Only queries asked to be kept: an insert kept would go on firing the triggers of its
  // prepare, dropped or changed since.
  tr = att.begin();
  att.prepareKept(tr, "INSERT INTO T (A) VALUES (:A)").set("A", 1).execute(tr);
  att.prepare(tr, "INSERT INTO T (A) VALUES (:A)").set("A", 2).execute(tr);
  att.prepare(tr, "SELECT A FROM T").query(tr);
  EXPECT_EQ(att.keptStatements(), 0u);
  const char* sql = "SELECT * FROM T ORDER BY A";
  EXPECT_EQ(att.prepareKept(tr, sql).query(tr).rowCount(), 2u);
  EXPECT_EQ(att.keptStatements(), 1u);

  // Taken while in use; a second user of the same text gets its own, even while the first
  // one's cursor outlives its statement.
  Cursor open = att.prepareKept(tr, sql).open(tr);
  // While the cursor is open, its statement is taken out of the cache, so the count drops to 0.
  EXPECT_EQ(att.keptStatements(), 0u);
  // A second prepare of the same text gets a statement of its own and does not share the cursor's.
  Statement second = att.prepareKept(tr, sql);
  EXPECT_EQ(second.query(tr).rowCount(), 2u);
  std::vector<Value> row;
  ASSERT_TRUE(open.next(row));
  EXPECT_EQ(std::get<std::int64_t>(row.at(0)), 1);
  { Cursor gone = std::move(open); }
  { Statement gone = std::move(second); }
  // Back to one after both are released, so two copies of the same text are not both held.
  EXPECT_EQ(att.keptStatements(), 1u);

  // A definition changed on this attachment: what was prepared before is prepared again once
  // the change is committed.
  att.execute(tr, "ALTER TABLE T ADD B INTEGER");
  // DDL on this attachment empties the cache at once.
  EXPECT_EQ(att.keptStatements(), 0u);
  EXPECT_EQ(att.prepareKept(tr, sql).query(tr).columns().size(), 1u);
  tr.commit();
  tr = att.begin();
  EXPECT_EQ(att.prepareKept(tr, sql).query(tr).columns().size(), 2u);
  tr.commit();

  // None is used again once older than its limit.
  att.keepStatements(8, std::chrono::seconds(0));
  tr = att.begin();
  { Statement s = att.prepareKept(tr, sql); }
  // With an age limit of zero, a released statement is still kept.
  EXPECT_EQ(att.keptStatements(), 1u);
  // The sleep makes the kept statement older than the limit, so the next prepare frees it and
  // keeps its own. The count therefore stays 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  { Statement s = att.prepareKept(tr, sql); }  // the old one freed, this one kept
  EXPECT_EQ(att.keptStatements(), 1u);
}

TEST(Firebird, ABlobRepeatedInConsecutiveRowsIsReadOnceAndEveryRowHasItsOwn) {
  auto db = test::emptyDatabase();
  Attachment att = db.open();
  Transaction tr = att.begin();
  att.execute(tr, "CREATE TABLE P (ID INTEGER, IMG BLOB SUB_TYPE 0, TXT BLOB SUB_TYPE TEXT)");
  att.execute(tr, "CREATE TABLE K (ID INTEGER, N INTEGER)");
  tr.commit();
  tr = att.begin();
  att.execute(tr, "INSERT INTO P VALUES (1, x'0101', 'uno')");
  att.execute(tr, "INSERT INTO P VALUES (2, x'0202', NULL)");
  att.execute(tr, "INSERT INTO P VALUES (3, NULL, 'tres')");
  // Ordered by N, these rows join P ids 1,1,2,3,1,1. Rows 0–1 and 4–5 repeat the same blobs back
  // to back, and rows 2 and 3 each have one null blob.
  for (const char* k : {"(1, 1)", "(1, 2)", "(2, 3)", "(3, 4)", "(1, 5)", "(1, 6)"})
    att.execute(tr, std::string("INSERT INTO K VALUES ") + k);
  const DataSet ds =
      att.prepare(tr, "SELECT K.N, P.IMG, P.TXT FROM K JOIN P ON P.ID = K.ID ORDER BY K.N")
          .query(tr);
  const std::vector<std::pair<Value, Value>> expected = {{Bytes{"\x01\x01"}, std::string("uno")},
                                                         {Bytes{"\x01\x01"}, std::string("uno")},
                                                         {Bytes{"\x02\x02"}, Value{}},
                                                         {Value{}, std::string("tres")},
                                                         {Bytes{"\x01\x01"}, std::string("uno")},
                                                         {Bytes{"\x01\x01"}, std::string("uno")}};
  ASSERT_EQ(ds.rowCount(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ds.rows()[i].values.at(1), expected[i].first) << "row " << i;
    EXPECT_EQ(ds.rows()[i].values.at(2), expected[i].second) << "row " << i;
  }
}

TEST(Firebird, ParametersByNameRepeatedAndInsideLiterals) {
  auto db = typesDatabase();
  Attachment att = db.open();
  Transaction tr = att.begin();
  // The parameters are :A, :a and :b. ":NO" sits in a string literal, ":NOR" in a block comment
  // and ":NIL" in a line comment, so none of those three count.
  Statement s = att.prepare(tr,
                            "SELECT CAST(:A AS INTEGER) + CAST(:a AS INTEGER) AS S, ':NO' AS LIT, "
                            "CAST(:b AS VARCHAR(5)) T "
                            "/* :NOR */ FROM RDB$DATABASE -- :NIL\n");
  // Three occurrences are counted, yet setting "A" fills both :A and :a, so S is 20 + 20 = 40.
  EXPECT_EQ(s.parameterCount(), 3u);
  EXPECT_TRUE(s.hasParameter("b"));
  EXPECT_FALSE(s.hasParameter("NO"));
  s.set("A", std::int64_t{20}).set("B", std::string("x"));
  s.execute(tr);
  EXPECT_EQ(s.returned("S"), Value(std::int64_t{40}));
  EXPECT_EQ(s.returned("LIT"), Value(std::string(":NO")));
  // Setting an unknown name throws instead of being ignored.
  EXPECT_THROW(s.set("MISSING", std::int64_t{1}), Error);
}

TEST(Firebird, GeneratorsAndProcedures) {
  auto db = test::freshDatabase("procs-v1", [](Attachment& att) {
    Transaction tr;
    const ScriptResult r =
        runScript(att, tr,
                  "CREATE GENERATOR G; SET GENERATOR G TO 1000;\n"
                  "SET TERM ^ ;\n"
                  "CREATE PROCEDURE DOBLE (X INTEGER) RETURNS (Y INTEGER, Z VARCHAR(5)) AS\n"
                  "BEGIN Y = X * 2; Z = 'ok'; END^\n"
                  "CREATE PROCEDURE SERIE (N INTEGER) RETURNS (I INTEGER) AS\n"
                  "BEGIN I = 0; WHILE (I < N) DO BEGIN I = I + 1; SUSPEND; END END^\n"
                  "SET TERM ; ^\n");
    ASSERT_EQ(r.failed, 0);
  });
  Attachment att = db.open();
  Transaction tr = att.begin();
  // The generator starts at 1000. A step of 1 gives 1001, and a step of 10 then gives 1011.
  EXPECT_EQ(nextValue(att, tr, "G"), 1001);
  EXPECT_EQ(nextValue(att, tr, "G", 10), 1011);
  DataSet out = executeProcedure(att, tr, "DOBLE", {std::int64_t{21}});
  ASSERT_EQ(out.rowCount(), 1u);
  EXPECT_EQ(out.value(out.rows()[0], "Y"), Value(std::int64_t{42}));
  // The lowercase "z" finds column Z, so DataSet lookups ignore case.
  EXPECT_EQ(out.value(out.rows()[0], "z"), Value(std::string("ok")));
  // SERIE suspends once per loop pass, so N = 3 gives three rows.
  EXPECT_EQ(selectProcedure(att, tr, "SERIE", {std::int64_t{3}}).rowCount(), 3u);
  // A name carrying extra SQL is refused with an Error and is not run.
  EXPECT_THROW(nextValue(att, tr, "G; DROP TABLE X"), Error);
}

// What only a server shows: passwords, roles of real users, host:path strings.
TEST(FirebirdTcp, PasswordsAndRolesOverTcp) {
  const auto server = test::tcpServer();
  // Needs a server started outside the test; without one, the test is skipped rather than failed.
  if (!server) GTEST_SKIP() << "no private Firebird server (run through scripts/test)";
  const auto dir = test::scratchDir("tcp");
  ConnectParams p;
  p.server = server->server();
  p.database = (dir / "tcp.fdb").string();
  p.user = "SYSDBA";
  p.password = server->password;
  {
    Attachment att = Attachment::create(p);
    Transaction tr;
    // Creates a user, a role that may read T, and a grant of that role to the user, so a login can
    // prove it received the role.
    const ScriptResult r = runScript(att, tr,
                                     "CREATE OR ALTER USER ZBCLERK PASSWORD 'clerk-pw';\n"
                                     "CREATE ROLE USUARIO_MICROSIP;\n"
                                     "CREATE TABLE T (ID INTEGER);\n"
                                     "GRANT SELECT ON T TO ROLE USUARIO_MICROSIP;\n"
                                     "GRANT USUARIO_MICROSIP TO ZBCLERK;\n");
    // gtest streams the message only when the assertion fails, so failures[0] is read only when
    // there is at least one failure.
    ASSERT_EQ(r.failed, 0) << r.failures[0].message;
  }
  // Also checks that the protocol is TCPv4, to prove the attachment really went over the network.
  // Returns the role the server granted.
  auto roleOf = [&](ConnectParams cp) {
    Attachment att = Attachment::open(cp);
    Transaction tr = att.begin();
    Statement s = att.prepare(
        tr, "SELECT CURRENT_ROLE, RDB$GET_CONTEXT('SYSTEM', 'NETWORK_PROTOCOL') FROM RDB$DATABASE");
    s.execute(tr);
    EXPECT_EQ(s.returned().at(1), Value(std::string("TCPv4")));
    return std::get<std::string>(s.returned().at(0));
  };
  ConnectParams clerk = p;
  clerk.user = "ZBCLERK";
  clerk.password = "clerk-pw";
  clerk.role = "USUARIO_MICROSIP";
  EXPECT_EQ(roleOf(clerk), "USUARIO_MICROSIP");
  ConnectParams wrong = clerk;
  wrong.password = "nope";
  try {
    Attachment::open(wrong);
    FAIL() << "a wrong password was accepted";
  } catch (const Error& e) {
    // A wrong password must fail with the login-failed code, not some other error.
    EXPECT_TRUE(e.hasCode(codes::loginFailed)) << e.what();
  }
  Attachment att = Attachment::open(p);
  Transaction tr = att.begin();
  // The user is dropped before the database. Firebird keeps users in its security database, so
  // they outlive any single database.
  att.execute(tr, "DROP USER ZBCLERK");
  tr.commit();
  att.drop();
}

}  // namespace
}  // namespace zb::db
