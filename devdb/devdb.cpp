/*
 * Builds the development ERP database from embedded SQL scripts and, for the large size, generates
 * bulk rows inside the server. scriptsFor decides which scripts run and in what order. scriptText
 * takes each script from the embedded set and, for erp.sql only, applies the column rewrites the
 * options ask for. build and runEmbeddedScript run those texts, and optionsKey hashes the same
 * names and texts, so the key follows any script change. generateLarge then adds articles, codes,
 * customers and movements one committed EXECUTE BLOCK chunk at a time, and createDatabase ties the
 * steps together on a newly created file.
 */
#include "devdb/devdb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/db/script.h"

namespace zb::devdb {

// Generated from the files of devdb/sql (cmake/embed.cmake).
std::string_view embeddedScript(std::string_view name);

namespace {

// Scripts in the order they must run for `options`.
std::vector<std::string_view> scriptsFor(const Options& options) {
  // erp.sql and its procedures always come first, then each selected product's scripts, and the
  // seed comes last so it can refer to every table. The receiving and route seeds are added only
  // when both the seed and that product are selected; labels and invdiff have no seed script of
  // their own.
  std::vector<std::string_view> names{"erp.sql", "erp_procs.sql"};
  if (options.withReceiving) names.push_back("receiving.sql");
  if (options.withRoute) names.push_back("route.sql");
  if (options.withLabels) names.push_back("labels.sql");
  if (options.withInvDiff) names.push_back("invdiff.sql");
  if (options.withSeed) {
    names.push_back("seed.sql");
    if (options.withReceiving) names.push_back("seed_receiving.sql");
    if (options.withRoute) names.push_back("seed_route.sql");
  }
  return names;
}

// One exact text substitution on erp.sql: `from` must occur exactly once in the script and is
// replaced by `to`.
struct Rewrite {
  std::string_view from, to;
};

// Customer databases whose columns differ from the usual ERP's: the definitions in erp.sql
// that each variant changes.
constexpr Rewrite kNameWithoutCollation[] = {
    {"CREATE TABLE ARTICULOS (\n  ARTICULO_ID INTEGER NOT NULL,\n  NOMBRE VARCHAR(200) COLLATE "
     "ES_ES_CI_AI,",
     "CREATE TABLE ARTICULOS (\n  ARTICULO_ID INTEGER NOT NULL,\n  NOMBRE VARCHAR(200),"}};
// The last entry carries the opening lines of DOCTOS_INVFIS_DET, which keeps its match to one
// place in the script, as rewrite demands.
constexpr Rewrite kWideCodes[] = {
    {"CREATE DOMAIN UNIDADES_0 AS NUMERIC(18,5)", "CREATE DOMAIN UNIDADES_0 AS NUMERIC(18,6)"},
    {"CREATE DOMAIN CLAVE_MAESTRO_TYPE AS VARCHAR(20)",
     "CREATE DOMAIN CLAVE_MAESTRO_TYPE AS VARCHAR(40)"},
    {"  CLAVE_ARTICULO VARCHAR(20) NOT NULL,", "  CLAVE_ARTICULO VARCHAR(40) NOT NULL,"},
    {"CREATE TABLE DOCTOS_INVFIS_DET (\n  DOCTO_INVFIS_DET_ID INTEGER NOT NULL,\n  "
     "DOCTO_INVFIS_ID INTEGER NOT NULL,\n  CLAVE_ARTICULO VARCHAR(20),\n  ARTICULO_ID INTEGER "
     "NOT NULL,\n  UNIDADES NUMERIC(18,5)",
     "CREATE TABLE DOCTOS_INVFIS_DET (\n  DOCTO_INVFIS_DET_ID INTEGER NOT NULL,\n  "
     "DOCTO_INVFIS_ID INTEGER NOT NULL,\n  CLAVE_ARTICULO VARCHAR(40),\n  ARTICULO_ID INTEGER "
     "NOT NULL,\n  UNIDADES NUMERIC(18,6)"}};

// Each definition is rewritten exactly once; a script that no longer has it is an error.
template <std::size_t N>
void rewrite(std::string& text, const Rewrite (&rewrites)[N]) {
  // Entries apply in array order to the text as already rewritten, so each later `from` must still
  // be present after the earlier replacements.
  for (const Rewrite& r : rewrites) {
    const std::size_t at = text.find(r.from);
    // Searching again from at + 1 finds a second copy, so both zero and two matches throw rather
    // than skipping or half-applying a variant.
    if (at == std::string::npos || text.find(r.from, at + 1) != std::string::npos)
      throw db::Error("devdb: erp.sql does not define exactly once: " + std::string(r.from));
    text.replace(at, r.from.size(), r.to);
  }
}

// FNV-1a, so a template key changes whenever a script does.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  // Iterating as unsigned char keeps bytes above 0x7F, such as UTF-8 letters, from sign-extending
  // before the XOR; 1099511628211 is the 64-bit FNV prime.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Runs `sql` with ? parameters in its own transaction and commits it.
void executeChunk(db::Attachment& att, std::string_view sql, const std::vector<Value>& args) {
  // Each chunk is its own transaction, so a failing chunk leaves the chunks before it committed.
  db::Transaction tr = att.begin();
  db::Statement st = att.preparePositional(tr, sql);
  // Parameters bind by position from 0, in the order of the block's ? inputs: DESDE, HASTA, then
  // any counts.
  for (std::size_t i = 0; i < args.size(); ++i) st.set(i, args[i]);
  st.execute(tr);
  tr.commit();
}

// Calls `chunk(from, to)` for [0, total) in slices of `step`.
template <typename Fn>
void inChunks(std::int64_t total, std::int64_t step, Fn&& chunk) {
  // `to` is inclusive. Total 45000 with step 20000 gives (0, 19999), (20000, 39999) and (40000,
  // 44999); a total of 0 or less gives no call.
  for (std::int64_t from = 0; from < total; from += step)
    chunk(from, std::min(total, from + step) - 1);
}

// Ids of the generated rows live in their own ranges, far above the seed's and below the
// generators' restart value, so seed ids, generated ids and drawn ids never meet.
constexpr std::int64_t kGeneratorsAfterLarge = 100'000'000;

// Article I (DESDE and HASTA are 1-based here) gets id 1000000 + I, a name built from I, and two
// prices with ids 40000000 + 2I and 40000001 + 2I, for PRECIO_EMPRESA_ID 42 and 43, the second one
// unit lower.
constexpr std::string_view kArticles = R"(
EXECUTE BLOCK (DESDE INTEGER = ?, HASTA INTEGER = ?) AS
DECLARE I INTEGER;
DECLARE PRECIO NUMERIC(18,2);
BEGIN
  I = DESDE;
  WHILE (I <= HASTA) DO
  BEGIN
    INSERT INTO ARTICULOS (ARTICULO_ID, NOMBRE, LINEA_ARTICULO_ID, UNIDAD_VENTA, UNIDAD_COMPRA,
      CONTENIDO_UNIDAD_COMPRA, SEGUIMIENTO, ES_JUEGO, ES_ALMACENABLE, ESTATUS,
      FECHA_HORA_CREACION, FECHA_HORA_ULT_MODIF, USUARIO_AUT_MODIF)
    VALUES (1000000 + :I,
      DECODE(MOD(:I, 10), 0, 'Café', 1, 'Azúcar', 2, 'Frijol', 3, 'Arroz', 4, 'Aceite',
        5, 'Jabón', 6, 'Refresco', 7, 'Galletas', 8, 'Atún', 'Piñata') || ' ' ||
      DECODE(MOD(:I / 10, 5), 0, 'Genérico', 1, 'Premium', 2, 'Económico', 3, 'Familiar',
        'Mini') || ' ' || :I,
      MOD(:I, 3) + 1, 'PZA', IIF(MOD(:I, 2) = 0, 'CAJA', 'PZA'), IIF(MOD(:I, 2) = 0, 12, 1),
      'N', 'N', 'S', 'A', TIMESTAMP '2023-01-01 00:00:00',
      DATEADD(MOD(:I, 730) DAY TO TIMESTAMP '2023-01-01 00:00:00'), 'SYSDBA');
    PRECIO = MOD(I, 1000) + 10.5;
    INSERT INTO PRECIOS_ARTICULOS (PRECIO_ARTICULO_ID, ARTICULO_ID, PRECIO_EMPRESA_ID, PRECIO)
    VALUES (40000000 + 2 * :I, 1000000 + :I, 42, :PRECIO);
    INSERT INTO PRECIOS_ARTICULOS (PRECIO_ARTICULO_ID, ARTICULO_ID, PRECIO_EMPRESA_ID, PRECIO)
    VALUES (40000001 + 2 * :I, 1000000 + :I, 43, :PRECIO - 1);
    I = I + 1;
  END
END)";

// Code J (0-based) belongs to article A = J mod NART + 1, and K = J / NART picks the code's shape
// and role on each pass over the articles. With NART 100000, J 150000 gives K 1 and A 50001, so
// the code is '77' followed by 50001 padded to 11 digits. From the fourth pass on, every code is
// 'X' || J.
constexpr std::string_view kCodes = R"(
EXECUTE BLOCK (DESDE INTEGER = ?, HASTA INTEGER = ?, NART INTEGER = ?) AS
DECLARE J INTEGER;
DECLARE K INTEGER;
DECLARE A INTEGER;
BEGIN
  J = DESDE;
  WHILE (J <= HASTA) DO
  BEGIN
    K = J / NART;
    A = MOD(J, NART) + 1;
    INSERT INTO CLAVES_ARTICULOS (CLAVE_ARTICULO_ID, CLAVE_ARTICULO, ARTICULO_ID,
      ROL_CLAVE_ART_ID, CONTENIDO_EMPAQUE)
    VALUES (30000000 + :J,
      DECODE(:K, 0, 'L' || :A, 1, '77' || LPAD(:A, 11, '0'), 2, 'K' || :A, 'X' || :J),
      1000000 + :A, DECODE(:K, 0, 17, 1, 18, 2, 19, 20), IIF(:K = 2, 12, 1));
    J = J + 1;
  END
END)";

// Customer K (1-based) yields four rows: the customer, its code 'CL' || K and its main address,
// all with id 1000000 + K, plus one sales document with id 50000000 + K. Every tenth document (K
// mod 10 = 0) gets ESTATUS 'C'.
constexpr std::string_view kCustomers = R"(
EXECUTE BLOCK (DESDE INTEGER = ?, HASTA INTEGER = ?) AS
DECLARE K INTEGER;
DECLARE NOMBRE VARCHAR(200);
BEGIN
  K = DESDE;
  WHILE (K <= HASTA) DO
  BEGIN
    NOMBRE = DECODE(MOD(K, 6), 0, 'Abarrotes', 1, 'Tienda', 2, 'Miscelánea', 3, 'Súper',
      4, 'Cremería', 'Papelería') || ' ' ||
      DECODE(MOD(K / 6, 5), 0, 'La Esperanza', 1, 'Don José', 2, 'El Ñandú', 3, 'Lupita',
        'San Martín') || ' ' || K;
    INSERT INTO CLIENTES (CLIENTE_ID, NOMBRE, ZONA_CLIENTE_ID, TIPO_CLIENTE_ID, COND_PAGO_ID,
      VENDEDOR_ID, LIMITE_CREDITO, USUARIO_CREADOR, FECHA_HORA_CREACION)
    VALUES (1000000 + :K, :NOMBRE, MOD(:K, 2) + 1, MOD(:K / 2, 2) + 1, MOD(:K, 2) + 1,
      1, MOD(:K, 5) * 1000, 'SYSDBA',
      DATEADD(MOD(:K, 730) DAY TO TIMESTAMP '2023-01-01 08:00:00'));
    INSERT INTO CLAVES_CLIENTES (CLAVE_CLIENTE_ID, CLAVE_CLIENTE, CLIENTE_ID, ROL_CLAVE_CLI_ID)
    VALUES (1000000 + :K, 'CL' || :K, 1000000 + :K, 2);
    INSERT INTO DIRS_CLIENTES (DIR_CLI_ID, CLIENTE_ID, ES_DIR_PPAL, NOMBRE_CONSIG, CALLE,
      NOMBRE_CALLE, NUM_EXTERIOR, COLONIA, POBLACION, CODIGO_POSTAL, CIUDAD_ID)
    VALUES (1000000 + :K, 1000000 + :K, 'S', :NOMBRE, 'Calle ' || MOD(:K, 300) || ' ' || :K,
      'Calle ' || MOD(:K, 300), :K, 'Colonia ' || MOD(:K, 40), 'Guadalajara',
      LPAD(44000 + MOD(:K, 900), 5, '0'), MOD(:K, 3) + 1);
    INSERT INTO DOCTOS_VE (DOCTO_VE_ID, TIPO_DOCTO, SUCURSAL_ID, FOLIO, FECHA, HORA, CLIENTE_ID,
      ALMACEN_ID, ESTATUS, IMPORTE_NETO, TOTAL_IMPUESTOS)
    VALUES (50000000 + :K, 'F', 1, 'V' || LPAD(:K, 8, '0'),
      DATEADD(MOD(:K, 700) DAY TO DATE '2023-01-01'), '10:00:00', 1000000 + :K, 19,
      IIF(MOD(:K, 10) = 0, 'C', 'N'), MOD(:K, 1000) + 100, (MOD(:K, 1000) + 100) * 0.16);
    K = K + 1;
  END
END)";

// Ten lines per document; a quarter of the documents are exits (sales), the rest entries
// (purchases), spread over warehouses 19, 20 and 21 and two years of dates.
constexpr std::string_view kMovements = R"(
EXECUTE BLOCK (DESDE INTEGER = ?, HASTA INTEGER = ?, NART INTEGER = ?, NMOV INTEGER = ?) AS
DECLARE D INTEGER;
DECLARE L INTEGER;
DECLARE M BIGINT;
DECLARE A INTEGER;
DECLARE NAT CHAR(1);
DECLARE CONC INTEGER;
DECLARE ALM INTEGER;
DECLARE FECHA DATE;
DECLARE UNIDADES INTEGER;
DECLARE COSTO INTEGER;
BEGIN
  D = DESDE;
  WHILE (D <= HASTA) DO
  BEGIN
    NAT = IIF(MOD(D, 4) = 3, 'S', 'E');
    CONC = IIF(NAT = 'S', 25, 20);
    ALM = DECODE(MOD(D, 3), 0, 19, 1, 20, 21);
    FECHA = DATEADD(MOD(D, 700) DAY TO DATE '2023-01-01');
    INSERT INTO DOCTOS_IN (DOCTO_IN_ID, ALMACEN_ID, CONCEPTO_IN_ID, SUCURSAL_ID, FOLIO,
      NATURALEZA_CONCEPTO, FECHA, CANCELADO, APLICADO, DESCRIPCION, SISTEMA_ORIGEN)
    VALUES (10000000 + :D, :ALM, :CONC, IIF(:ALM = 21, 2, 1), 'G' || LPAD(:D, 8, '0'), :NAT,
      :FECHA, 'N', 'S', 'Generado', 'IN');
    L = 0;
    WHILE (L < 10 AND D * 10 + L < NMOV) DO
    BEGIN
      M = D * 10 + L;
      -- The shift per pass over the articles mixes entries and exits for every article.
      A = MOD(M * 7919 + (M / NART) * 13, NART) + 1;
      UNIDADES = MOD(M, 10) + 1;
      COSTO = MOD(A, 50) + 5;
      INSERT INTO DOCTOS_IN_DET (DOCTO_IN_DET_ID, DOCTO_IN_ID, ALMACEN_ID, CONCEPTO_IN_ID,
        CLAVE_ARTICULO, ARTICULO_ID, TIPO_MOVTO, UNIDADES, COSTO_UNITARIO, COSTO_TOTAL,
        CANCELADO, APLICADO, COSTEO_PEND, PEDIMENTO_PEND, ROL, FECHA)
      VALUES (20000000 + :M, 10000000 + :D, :ALM, :CONC, 'L' || :A, 1000000 + :A, :NAT,
        :UNIDADES, :COSTO, :COSTO * :UNIDADES, 'N', 'S', 'N', 'N', 'N', :FECHA);
      L = L + 1;
    END
    D = D + 1;
  END
END)";

}  // namespace

std::string_view script(std::string_view name) {
  return embeddedScript(name);
}

std::string scriptText(std::string_view name, const Options& options) {
  // Copied into a std::string because rewrite edits the text in place.
  std::string text(script(name));
  if (name == "erp.sql") {
    // nameCollation defaults to true, so the collation is dropped only when it is turned off; the
    // two variants touch different definitions and can be combined.
    if (!options.nameCollation) rewrite(text, kNameWithoutCollation);
    if (options.wideCodes) rewrite(text, kWideCodes);
  }
  return text;
}

std::string optionsKey(const Options& options) {
  // 14695981039346656037 is the 64-bit FNV offset basis. Each script's name and then its shaped
  // text feed the hash in run order, so reordering, adding or editing a script changes the key.
  std::uint64_t hash = 14695981039346656037ull;
  for (std::string_view name : scriptsFor(options))
    hash = fnv1a(fnv1a(hash, name), scriptText(name, options));
  std::string key = "devdb-";
  // One letter per option, '-' when off. The default small options give devdb-sRTEDSC- and then
  // -<16 hex digits>.
  key += options.size == Size::Large ? 'L' : 's';
  key += options.withReceiving ? 'R' : '-';
  key += options.withRoute ? 'T' : '-';
  key += options.withLabels ? 'E' : '-';
  key += options.withInvDiff ? 'D' : '-';
  key += options.withSeed ? 'S' : '-';
  key += options.nameCollation ? 'C' : '-';
  key += options.wideCodes ? 'W' : '-';
  // The counts do not enter the hash, so Large keys spell them out; the default counts append
  // -100000-300000-50000-1000000.
  if (options.size == Size::Large) {
    const LargeCounts& c = options.counts;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on the chained concatenation.
    for (const auto n : {c.articles, c.codes, c.customers, c.movements}) {
      key += '-';
      key += std::to_string(n);
    }
  }
  // Sixteen hex digits plus the terminating NUL; %016llx zero-pads, so the hash part always has
  // the same width.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  key += '-';
  key += hex;
  return key;
}

void runEmbeddedScript(db::Attachment& att, std::string_view name, const Options& options) {
  const std::string text = scriptText(name, options);
  // script() gives empty text for an unknown name, and that is reported here rather than running
  // nothing.
  if (text.empty()) throw db::Error("devdb: no script named " + std::string(name));
  db::Transaction tr;
  const db::ScriptResult result = db::runScript(att, tr, text);
  // The error gives how many statements failed and quotes only the first failure's message and
  // statement.
  if (result.failed > 0) {
    const db::ScriptFailure& f = result.failures.front();
    throw db::Error("devdb: " + std::string(name) + ": " + std::to_string(result.failed) +
                    " statement(s) failed; first: " + f.message + "\n" + f.statement);
  }
}

void build(db::Attachment& att, const Options& options) {
  // A script that throws stops the build, so the scripts after it, including the seed, are not
  // run.
  for (std::string_view name : scriptsFor(options)) runEmbeddedScript(att, name, options);
}

GenerationReport generateLarge(db::Attachment& att, const LargeCounts& counts) {
  // At least one article is required because the code and movement blocks take MOD by the article
  // count; negative counts are refused as well.
  if (counts.articles < 1 || counts.codes < 0 || counts.customers < 0 || counts.movements < 0)
    throw db::Error("devdb: the large data set needs at least one article");
  const auto start = std::chrono::steady_clock::now();
  // Articles go first because codes, prices and movement lines refer to article ids 1000000 + 1 to
  // articles. Article chunks pass 1-based bounds, from + 1 and to + 1.
  inChunks(counts.articles, 20'000, [&](std::int64_t from, std::int64_t to) {
    executeChunk(att, kArticles, {from + 1, to + 1});
  });
  inChunks(counts.codes, 50'000, [&](std::int64_t from, std::int64_t to) {
    // Codes pass 0-based bounds, unlike articles and customers, because the block derives both the
    // article and the pass from J; the article count becomes the block's NART.
    executeChunk(att, kCodes, {from, to, std::int64_t{counts.articles}});
  });
  inChunks(counts.customers, 10'000, [&](std::int64_t from, std::int64_t to) {
    executeChunk(att, kCustomers, {from + 1, to + 1});
  });
  const std::int64_t documents = (std::int64_t{counts.movements} + 9) / 10;
  inChunks(documents, 10'000, [&](std::int64_t from, std::int64_t to) {
    executeChunk(att, kMovements,
                 {from, to, std::int64_t{counts.articles}, std::int64_t{counts.movements}});
  });
  {
    // Ids drawn later must stay clear of the generated ranges.
    db::Transaction tr = att.begin();
    // Each sequence change commits in its own transaction, and tr is reused after the first
    // commit.
    const std::string restart = " RESTART WITH " + std::to_string(kGeneratorsAfterLarge);
    att.execute(tr, "ALTER SEQUENCE ID_DOCTOS" + restart);
    tr.commit();
    tr = att.begin();
    att.execute(tr, "ALTER SEQUENCE ID_CATALOGOS" + restart);
    tr.commit();
  }
  GenerationReport report;
  // The count is three rows per article (the article and two prices), one per code, four per
  // customer, one per document and one per movement line; the default counts give 1,900,000.
  report.rows = std::int64_t{counts.articles} * 3 + counts.codes +
                std::int64_t{counts.customers} * 4 + documents + counts.movements;
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

void createDatabase(const db::ConnectParams& params, const Options& options) {
  // Checked before the file is created, so this combination leaves no database behind.
  if (options.size == Size::Large && !options.withSeed)
    throw db::Error("devdb: the large data set builds on the seed (warehouses, cities, zones)");
  db::Attachment att = db::Attachment::create(params);
  // The user is created only when a server is named, even if createUser is set.
  if (options.createUser && !params.server.empty()) {
    db::Transaction tr = att.begin();
    // CREATE OR ALTER lets this statement run whether or not the user already exists on the
    // server.
    att.execute(tr, "CREATE OR ALTER USER " + std::string(testUser) + " PASSWORD '" +
                        std::string(testPassword) + "'");
    tr.commit();
  }
  build(att, options);
  if (options.size == Size::Large) generateLarge(att, options.counts);
  att.close();
}

}  // namespace zb::devdb
