#pragma once
// The development ERP database: a stand-in for the ERP's and the companion products' objects,
// with the shared seed and, for benchmarks and the demo, a large generated data set.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/db/firebird.h"

namespace zb::devdb {

enum class Size { Small, Large };

// Row counts of the generated data set (Size::Large).
struct LargeCounts {
  std::int32_t articles = 100'000;
  std::int32_t codes = 300'000;  // spread over the articles: principal, barcode, package, ...
  std::int32_t customers = 50'000;
  std::int32_t movements = 1'000'000;  // inventory document lines, ten per document
};

struct Options {
  Size size = Size::Small;
  bool withReceiving = true;  // the goods-receiving application's tables
  bool withRoute = true;      // the sales-route product's tables and procedures
  bool withLabels = true;     // the labelling application's tables
  bool withInvDiff = true;    // the desktop inventory application's difference table
  bool withSeed = true;       // the shared hand-written seed (devdb/SEED.md)
  // Column shapes some customer databases have, made by rewriting erp.sql's definitions:
  bool nameCollation = true;  // ARTICULOS.NOMBRE with collation ES_ES_CI_AI (false: none)
  bool wideCodes = false;     // article codes VARCHAR(40) and units NUMERIC(18,6) in the
                              // domains and columns the inventory uploads write
  LargeCounts counts;         // used with Size::Large
  // Creates the test user (testUser/testPassword) in the server's security database. Only
  // meaningful over TCP: an embedded engine trusts any user name and needs no account.
  bool createUser = false;
};

// The database user other than SYSDBA who holds the role USUARIO_MICROSIP.
inline constexpr std::string_view testUser = "ZBTEST";
inline constexpr std::string_view testPassword = "zbtest";
inline constexpr std::string_view erpRole = "USUARIO_MICROSIP";

// A short text naming the content `options` produce, for template file names.
std::string optionsKey(const Options& options);

// Runs the scripts the options select (then the seed) on an open, empty database.
// Throws zb::db::Error naming the first statement that failed.
void build(db::Attachment& att, const Options& options);

// Creates the database file and builds it (and the large data set for Size::Large).
void createDatabase(const db::ConnectParams& params, const Options& options);

struct GenerationReport {
  std::int64_t rows = 0;
  double seconds = 0;
};

// Adds the large data set on top of the seed (ids and codes in devdb/README.md); one
// EXECUTE BLOCK per chunk generates the rows inside the server.
GenerationReport generateLarge(db::Attachment& att, const LargeCounts& counts);

// The text of one of the embedded scripts ("erp.sql", "seed.sql", ...); empty when unknown.
std::string_view script(std::string_view name);

// The text of one of the embedded scripts as `options` shape it.
std::string scriptText(std::string_view name, const Options& options);

// Runs one embedded script; throws on the first failing statement.
void runEmbeddedScript(db::Attachment& att, std::string_view name, const Options& options = {});

}  // namespace zb::devdb
