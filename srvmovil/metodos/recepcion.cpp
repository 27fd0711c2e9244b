// Goods receiving: the family's schema, the receipts and their lines, codes and status, the
// verification of a receipt on a handheld (holder, incidents, verified units, the closing
// semaphore) and its closing into ERP documents, and the family's users and stations.

#include <functional>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/text.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"
#include "srvmovil/sql/scripts.h"

namespace zb {

namespace {

// Codes of the family's integer answers.
constexpr std::int32_t kVerifiedStored = 100;
// Returned by RM_SetIncidenciaDocto and RM_CancelarVerificacion on a caught failure, and by
// RM_SemaforoCierre both on a caught failure and when the receipt row is missing.
constexpr std::int32_t kFailed = 400;
// Returned on a caught failure by RM_InsertaVerificados, RM_EliminaPermisos and RM_EliminaUsuario.
// kClosingTaken and kNoVerificationRecord have the same value, so a 500 only has meaning together
// with the method that answered it.
constexpr std::int32_t kWriteFailed = 500;
// RM_SemaforoCierre: the closing is taken, and a kind no document exists for.
constexpr std::int32_t kClosingTaken = 500;
// Returned when the kind, after trimming, is none of IN, TS, CM or RM.
constexpr std::int32_t kUnknownDocumentKind = 401;
// RM_SemaforoCierre: the document the closing generates (inventory entry, transfer, purchase,
// goods receipt).
constexpr std::int32_t kGeneratesInventoryEntry = 101;
// These four are chosen only from the trimmed kind text: IN, TS, CM and RM, in that order.
constexpr std::int32_t kGeneratesTransfer = 102;
constexpr std::int32_t kGeneratesPurchase = 103;
constexpr std::int32_t kGeneratesGoodsReceipt = 104;
// RM_GetSetEstatusDocto: the receipt's status (pending, finished, other) while it has no
// verification record, the record's status, a receipt that does not exist, a change asked
// for without a record, a change made.
constexpr std::int32_t kReceiptPending = 100;
constexpr std::int32_t kReceiptFinished = 101;
constexpr std::int32_t kReceiptOther = 102;
// Codes 103 to 105 are returned only when ZEBRIK_RM_DOCTO has a row for the receipt. Codes 100 to
// 102 come from ZEBRIK_RECEPCION when it has none.
constexpr std::int32_t kVerificationPending = 103;
constexpr std::int32_t kVerificationFinished = 104;
constexpr std::int32_t kVerificationOther = 105;
// Returned only on a GET, and only when neither ZEBRIK_RM_DOCTO nor ZEBRIK_RECEPCION has the
// receipt.
constexpr std::int32_t kReceiptMissing = 501;
// Any Estatus other than GET, asked for a receipt without a record, gets this code and writes
// nothing.
constexpr std::int32_t kNoVerificationRecord = 500;
// Returned only after the status update has been committed.
constexpr std::int32_t kStatusChanged = 200;
// RM_EliminaUsuario: the user is removed, or kept for the permissions it holds elsewhere.
constexpr std::int32_t kUserRemoved = 100;
// Returned when permissions of other ranges remain, so the user row is kept.
constexpr std::int32_t kUserKept = 101;

// The receiving application's permission numbers, and those the administrator is given.
constexpr std::int64_t kFirstPermission = 1100;
// The bounds are inclusive, so twelve permissions (1100 to 1111) are granted. The queries treat
// 1100 to 1150 as the receiving range, so the granted ones always fall inside it.
constexpr std::int64_t kLastInitialPermission = 1111;

// The procedure's rows are the documents it made; applyCapturedReceipt reads the FOLIO column of
// the first one.
constexpr std::string_view kSqlApplyDocument =
    "SELECT * FROM ZEBRIK_RM_APLICAR_DOCTO(:RECEPCION, :PROVEEDOR, :CONDICION, :ALMACEN, "
    ":DESTINO, :FECHA, :DESCRIPCION, :DESCUENTO)";
// This updates the single configuration row shared by every handheld. "NO" means the closing is
// free, RM_InsertaVerificados writes "SI", and RM_SemaforoCierre treats any other value as taken.
constexpr std::string_view kSqlClosingSemaphore =
    "UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = :VALOR WHERE CONFIGURACION = 'CERRAR_DOCTO'";

// A caught failure: the call's uncommitted work goes at once (what it committed stays) and
// its error line is written.
void abandon(TMetodosZB& m, std::string_view method, const std::exception& e,
             std::string_view suffix = {}) {
  // Both transactions are rolled back, because RM_SemaforoCierre works on fdTransOnLine while the
  // other methods work on fdTrans.
  m.fdTrans.rollbackQuietly();
  m.fdTransOnLine.rollbackQuietly();
  // The suffix follows the class-and-message text; RM_SetCreaRecepcion passes " Paso: " plus its
  // last finished step, for example " Paso: 4".
  log(errorLineWithClass(method, e) + std::string(suffix));
}

// abandon() as the failure of a list the family answers null for.
std::function<void(const std::exception&)> abandonOnFailure(TMetodosZB& m,
                                                            std::string_view method) {
  // The lambda keeps a reference to m and a view of method, so neither may end before the returned
  // function does. Every caller here passes a string literal and *this.
  return [&m, method](const std::exception& e) { abandon(m, method, e); };
}

// The parameters of the document-application procedure.
struct DocumentApplication {
  // Each member is bound to the procedure parameter of the same name. RM_SetCreaRecepcion fills
  // recepcion with the id it generated, and RM_GeneraDocumento fills it with the handheld's value.
  Value recepcion, proveedor, condicion, almacen, destino, fecha, descripcion, descuento;
};

// The date part of a handheld's date-time value.
Value dateOnly(const Value& v) {
  // A Timestamp yields only its date part, for example a 14:30 timestamp yields that day. Any
  // other alternative, such as a date, text or null, is returned unchanged.
  if (const auto* ts = std::get_if<Timestamp>(&v)) return ts->date;
  return v;
}

// Today on the database server, the date the receiving application's documents take.
Value serverDate(TMetodosZB& m) {
  // RDB$DATABASE has exactly one row, so the query yields one date. It is read in fdTrans, the
  // same transaction the application then runs in.
  db::Statement q = m.fdConexion.prepare(m.fdTrans, "SELECT CURRENT_DATE FROM RDB$DATABASE");
  return firstValue(q, m.fdTrans);
}

void setClosingSemaphore(TMetodosZB& m, const std::string& valor) {
  // Every row whose CONFIGURACION is 'CERRAR_DOCTO' gets the value; if there is none, the update
  // changes nothing.
  db::Statement s = m.fdConexion.prepare(m.fdTrans, kSqlClosingSemaphore);
  s.set("VALOR", valor).execute(m.fdTrans);
}

// Runs the document-application procedure in fdTrans and fetches all its rows (the receipt
// is closed only when the fetch reaches the end); `antes` runs first in the same
// transaction. The procedure locks its folio counter before anything else, so two receipts
// closed at the same moment take their folios one after the other. The family's shared rows
// (the closing semaphore, the folio counters) are written by every handheld: the later of two
// writers meets a write conflict, and its work is rolled back and done again.
DataSet applyDocument(TMetodosZB& m, const DocumentApplication& a,
                      const std::function<void()>& antes = {}) {
  // Because a conflict reruns the whole lambda, `antes` may run more than once. Anything it does
  // besides database writes has to tolerate repeats.
  return retryOnWriteConflict(m, [&] {
    if (antes) antes();
    db::Statement q = m.fdConexion.prepare(m.fdTrans, kSqlApplyDocument);
    q.set("RECEPCION", a.recepcion)
        .set("PROVEEDOR", a.proveedor)
        .set("CONDICION", a.condicion)
        .set("ALMACEN", a.almacen)
        .set("DESTINO", a.destino)
        .set("FECHA", a.fecha)
        .set("DESCRIPCION", a.descripcion)
        .set("DESCUENTO", a.descuento);
    // The rows come back as a data set named "fdVarias", which is what both closing paths return
    // or read.
    return q.query(m.fdTrans, "fdVarias");
  });
}

}  // namespace

std::int32_t TMetodosZB::RM_ValidaMetadatos() {
  // The group names ZEBRIK_RM_DOCTO as the marker and ZEBRIK_RECEPCION_CONFIG as the table that
  // must already exist. The text given is the message for when that table is missing.
  return validateSchema(
      SchemaGroup{.method = "RM_ValidaMetadatos",
                  .marker = "ZEBRIK_RM_DOCTO",
                  .precondition = "ZEBRIK_RECEPCION_CONFIG",
                  .preconditionMissing = "Requiere Metadatos de Zebrik Recepción.",
                  .scripts = {sql::script("recepcion.sql")}});
}

std::optional<DataSetList> TMetodosZB::RM_GetListaRecepciones() {
  log("RM_GetListaRecepciones");
  // Each file column from the receipt's first file.
  auto archivo = [](std::string_view columna, std::string_view alias) {
    // Each subquery takes the file with the lowest ARCHIVO_ID, so all four columns describe the
    // same file. A receipt with no file gets nulls in all four.
    return "(SELECT FIRST 1 A." + std::string(columna) +
           " FROM ZEBRIK_RECEPCION_INFO_ARCHIVO A WHERE A.RECEPCION_ID = R.RECEPCION_ID "
           "ORDER BY A.ARCHIVO_ID) AS " +
           std::string(alias);
  };
  // Only receipts with status 'P' are listed, in id order. IMAGEN is a null BLOB column that only
  // gives the rows the shape the handheld expects.
  return downloadOrNull(
      *this,
      "SELECT R.RECEPCION_ID, R.REFERENCIA, R.FECHA_HORA_CREACION, " +
          archivo("PROVEEDOR", "NOM_PROVEEDOR") + ", " + archivo("FOLIO", "FOLIO_DOC") + ", " +
          archivo("ORDEN_COMPRA", "ORDEN_COMPRA") + ", " +
          archivo("NOMBRE_ARCHIVO", "NOM_ARCHIVOS") +
          ", CAST( NULL AS BLOB) IMAGEN FROM ZEBRIK_RECEPCION R WHERE R.ESTATUS = 'P' "
          "ORDER BY R.RECEPCION_ID",
      {}, [](std::size_t n) { log("RM_GetListaRecepciones\t" + std::to_string(n)); },
      abandonOnFailure(*this, "RM_GetListaRecepciones"));
}

std::optional<DataSetList> TMetodosZB::RM_GetDetalleRecepcion(std::int32_t RecepcionID,
                                                              const std::string& IDDispositivo,
                                                              const std::string& SoloLectura) {
  // SoloLectura is true only for the exact text "S"; "s", an empty text or anything else opens the
  // receipt for work.
  log("RM_GetDetalleRecepcion\t" + std::to_string(RecepcionID));
  // Desconectar's commit keeps the verification record the procedure made for a working open.
  return downloadOrNull(
      *this, "SELECT * FROM ZEBRIK_RM_GETDOCTO_DET(:RECEPCION_ID, :IDDISPOSITIVO, :SOLO_LECTURA)",
      {{"RECEPCION_ID", std::int64_t{RecepcionID}},
       {"IDDISPOSITIVO", IDDispositivo},
       {"SOLO_LECTURA", SoloLectura == "S"}},
      {}, abandonOnFailure(*this, "RM_GetDetalleRecepcion"), "fdRMGetDoctoDet");
}

std::optional<DataSetList> TMetodosZB::RM_GetDetalleClave(std::int32_t RecepcionID) {
  log("RM_GetDetalleClave:\t" + std::to_string(RecepcionID));
  // RecepcionID is widened to 64 bits for the parameter; the procedure decides the lines returned.
  return downloadOrNull(
      *this, "SELECT * FROM ZEBRIK_RM_GETDOCTO_DET_CLV(:RECEPCION_ID)",
      {{"RECEPCION_ID", std::int64_t{RecepcionID}}},
      [](std::size_t n) { log("RM_GetDetalleClave:" + std::to_string(n)); },
      abandonOnFailure(*this, "RM_GetDetalleClave"));
}

std::optional<DataSetList> TMetodosZB::RM_GetClaveArticulo(const std::string& Clave) {
  log("RM_GetClaveArticulo:\t" + Clave);
  // One row is returned per key record that matches the scanned code exactly. The INNER JOIN drops
  // keys whose article is missing, while the LEFT JOINs keep rows without a role or a last
  // purchase, leaving those columns null. IMAGEN_ART is the article's image with the lowest id.
  return downloadOrNull(
      *this,
      "SELECT C.CLAVE_ARTICULO, A.NOMBRE, A.UNIDAD_VENTA, A.UNIDAD_COMPRA, "
      "A.CONTENIDO_UNIDAD_COMPRA, U.COSTO_ULTIMA_COMPRA, A.ES_ALMACENABLE, A.ES_JUEGO, "
      "A.ESTATUS, A.SEGUIMIENTO, "
      "(SELECT FIRST 1 I.IMAGEN FROM IMAGENES_ARTICULOS I WHERE I.ARTICULO_ID = A.ARTICULO_ID "
      "ORDER BY I.IMAGEN_ARTICULO_ID) AS IMAGEN_ART, "
      "A.ARTICULO_ID, C.CONTENIDO_EMPAQUE, R.NOMBRE AS ROLCLAVE "
      "FROM CLAVES_ARTICULOS C "
      "INNER JOIN ARTICULOS A ON A.ARTICULO_ID = C.ARTICULO_ID "
      "LEFT JOIN ROLES_CLAVES_ARTICULOS R ON R.ROL_CLAVE_ART_ID = C.ROL_CLAVE_ART_ID "
      "LEFT JOIN GET_ULTCOM_ART(A.ARTICULO_ID) U ON U.ARTICULO_ID = A.ARTICULO_ID "
      "WHERE C.CLAVE_ARTICULO = :C_CLAVE ORDER BY C.CLAVE_ARTICULO_ID",
      {{"C_CLAVE", Clave}}, [](std::size_t n) { log("RM_GetClaveArticulo:" + std::to_string(n)); },
      abandonOnFailure(*this, "RM_GetClaveArticulo"));
}

namespace {

// The columns of a captured receipt's lines.
struct CapturedLineColumns {
  // The four positions are looked up once, so each line reads its values by index instead of by
  // name.
  explicit CapturedLineColumns(const DataSet& in)
      : article(in.columnIndex("ARTICULO_ID")),
        units(in.columnIndex("UNIDADES")),
        cost(in.columnIndex("COSTO_UNITARIO")),
        discount(in.columnIndex("PCTJE_DSCTO")) {}
  std::size_t article, units, cost, discount;
};

// The receipt of a capture, from its first row; returns the receipt's id.
std::int64_t insertCapturedReceipt(TMetodosZB& m, const DataSet& in, const Row& first) {
  // The header takes its id from generator ZB_RECEPCION_ID, status 'E', creation and closing both
  // at 'NOW', and the user and station of the capture's first row.
  const std::int64_t receipt = db::nextValue(m.fdConexion, m.fdTrans, "ZB_RECEPCION_ID");
  db::Statement header = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_RECEPCION (RECEPCION_ID, USUARIO_CREADOR, FECHA_HORA_CREACION, "
      "ESTATUS, REFERENCIA, FECHA_HORA_CIERRE, MESA_RECEPCION_ID) VALUES (:ID, :USUARIO, 'NOW', "
      "'E', 'CAPTURA DESDE APP RECEPCION', 'NOW', :MESA)");
  header.set("ID", receipt)
      .set("USUARIO", in.value(first, "USUARIO"))
      .set("MESA", in.value(first, "TERMINAL_ID"));
  header.execute(m.fdTrans);
  return receipt;
}

// The file record of a captured receipt, from its first row; returns the file's id.
std::int64_t insertCapturedFile(TMetodosZB& m, const DataSet& in, const Row& first,
                                std::int64_t receipt) {
  // The file id comes from the same generator as the receipt. If no other caller draws in between,
  // receipt 41 gets file 42.
  const std::int64_t file = db::nextValue(m.fdConexion, m.fdTrans, "ZB_RECEPCION_ID");
  const std::string order = valueToText(in.value(first, "ORDEN_COMPRA"));
  db::Statement info = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_RECEPCION_INFO_ARCHIVO (ARCHIVO_ID, RECEPCION_ID, NOMBRE_ARCHIVO, "
      "FOLIO, ORDEN_COMPRA, FECHA, PROVEEDOR, FOLIO_GEN, TIPO) VALUES (:ID, :RECEPCION, "
      "'AppRecepcion', :FOLIO, :ORDEN, CURRENT_DATE, :PROVEEDOR, NULL, NULL)");
  // The invoice number is passed through FormateaFolio before it is stored as the file's folio.
  info.set("ID", file)
      .set("RECEPCION", receipt)
      .set("FOLIO", FormateaFolio(valueToText(in.value(first, "FACTURA"))))
      // Without a purchase order the text "null" is stored, as the receiving application reads
      // it.
      .set("ORDEN", order.empty() ? std::string("null") : FormateaFolio(order))
      .set("PROVEEDOR", in.value(first, "PROVEEDOR"));
  info.execute(m.fdTrans);
  return file;
}

void insertCapturedLines(TMetodosZB& m, const CapturedLineColumns& c,
                         const std::vector<const Row*>& rows, std::int64_t receipt,
                         std::int64_t file) {
  // The statement is prepared once and rebound for each row. Each line starts with 0 verified
  // units and -1 as its id.
  db::Statement line = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_RECEPCION_DET (RECEPCION_DET_ID, RECEPCION_ID, ARTICULO_ID, CANTIDAD, "
      "COSTO, DSCTO, ARCHIVO_ID, UNIDADES_VERF) VALUES (-1, :RECEPCION, :ARTICULO, :CANTIDAD, "
      ":COSTO, :DSCTO, :ARCHIVO, 0)");
  // Lines are written in the order liveRows gave them, all under the same receipt and file.
  for (const Row* r : rows) {
    line.set("RECEPCION", receipt)
        .set("ARTICULO", r->values[c.article])
        .set("CANTIDAD", r->values[c.units])
        .set("COSTO", r->values[c.cost])
        .set("DSCTO", r->values[c.discount])
        .set("ARCHIVO", file);
    line.execute(m.fdTrans);
  }
}

// The verification record of a captured receipt, from its last row.
void openCapturedVerification(TMetodosZB& m, const DataSet& in, const Row& last,
                              std::int64_t receipt) {
  // The record takes the device and invoice of the last row, with status 'E'. From then on
  // RM_GetSetEstatusDocto answers with the verification codes for this receipt.
  db::Statement record = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_RM_DOCTO (RECEPCION_ID, IDDISPOSITIVO, FOLIO, NOMBRE_ARCHIVO, "
      "FECHA_HORA_CREACION, ESTATUS, REFERENCIA) VALUES (:ID, :DISPOSITIVO, :FOLIO, "
      "'AppRecepcion', CURRENT_DATE, 'E', 'AppRecepcion')");
  record.set("ID", receipt)
      .set("DISPOSITIVO", in.value(last, "IDDISPOSITIVO"))
      .set("FOLIO", in.value(last, "FACTURA"));
  record.execute(m.fdTrans);
}

// The captured units count as verified.
void markCapturedVerified(TMetodosZB& m, std::int64_t receipt) {
  // One verified row is written per receipt line, with the captured quantity, without grouping by
  // article.
  db::Statement verified = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_RM_VERIFICADOS (VERIFICADO_ID, RECEPCION_ID, ARTICULO_ID, "
      "UNIDAD_VERIFICADA) SELECT -1, RECEPCION_ID, ARTICULO_ID, CANTIDAD "
      "FROM ZEBRIK_RECEPCION_DET WHERE RECEPCION_ID = :RECEPCION");
  verified.set("RECEPCION", receipt).execute(m.fdTrans);
}

// One row per article: the application reads exactly one, so an article captured on two
// lines is summed here instead of failing there.
void consolidateVerified(TMetodosZB& m, std::int64_t receipt) {
  // For example, article 7 captured on two lines of 3 and 2 units gives one row with 5 verified
  // and 0 assigned.
  db::Statement consolidated = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_RM_VERIF_COMP (VERIFICADO_ID, RECEPCION_ID, ARTICULO_ID, "
      "UNIDAD_VERIFICADA, UNIDAD_ASIG_DOC) SELECT -1, RECEPCION_ID, ARTICULO_ID, SUM(CANTIDAD), "
      "0 "
      "FROM ZEBRIK_RECEPCION_DET WHERE RECEPCION_ID = :RECEPCION GROUP BY RECEPCION_ID, "
      "ARTICULO_ID");
  consolidated.set("RECEPCION", receipt).execute(m.fdTrans);
}

// Applies a captured receipt with the values of its last row; the folio of the first
// document made, "" when none was. `step` follows the application.
std::string applyCapturedReceipt(TMetodosZB& m, const DataSet& in, const Row& last,
                                 std::int64_t receipt, std::string& step) {
  // The date is the database server's today, unlike RM_GeneraDocumento, which takes the handheld's
  // date.
  const DocumentApplication a{.recepcion = receipt,
                              .proveedor = in.value(last, "PROVEEDOR_ID"),
                              .condicion = in.value(last, "ConPagoID"),
                              .almacen = in.value(last, "AlmacenIdOrg"),
                              .destino = in.value(last, "AlmacenIdDestino"),
                              .fecha = serverDate(m),
                              .descripcion = in.value(last, "Descripcion"),
                              .descuento = in.value(last, "Dscto")};
  // Guards the step and the log lines, so a write-conflict rerun does not log the same application
  // twice.
  bool firstAttempt = true;
  const DataSet documents = applyDocument(m, a, [&] {
    // The semaphore is released without looking at it, with the application's commit.
    setClosingSemaphore(m, "NO");
    if (firstAttempt) {
      // Step "8" is set inside the application's transaction; a failure before `antes` first runs
      // still reports step "7".
      step = "8";
      log("RM_SetCreaRecepcion\t" + std::to_string(receipt));
      log("RM_SetCreaRecepcion\tOrigen\t" + valueToText(a.almacen));
      log("RM_SetCreaRecepcion\tDestino\t" + valueToText(a.destino));
      firstAttempt = false;
    }
  });
  // Step "9" is reached only once the procedure's rows have all been fetched.
  step = "9";
  std::string folio;
  // Only the first document's folio is returned; with no rows the answer is the empty text.
  if (documents.rowCount() > 0)
    folio = valueToText(documents.value(documents.rows().front(), "FOLIO"));
  log("RM_SetCreaRecepcion\tDocumentos: " + folio);
  return folio;
}

}  // namespace

std::string TMetodosZB::RM_SetCreaRecepcion(const DataSetList& Registros) {
  // Each number is set after its step succeeds, so the error line tells how far the capture got.
  std::string step;  // the last finished step, for the error line
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> rows = liveRows(in);
    log("RM_SetCreaRecepcion\t" + std::to_string(rows.size()));
    // An empty capture fails before anything is inserted, and the caller receives the "Error:"
    // text.
    if (rows.empty()) throw std::invalid_argument("La captura no trae renglones.");
    const CapturedLineColumns columns(in);

    // The header and file take the first row and the verification and application take the last,
    // so a one-row capture uses the same row for both.
    const std::int64_t receipt = insertCapturedReceipt(*this, in, *rows.front());
    step = "1";
    const std::int64_t file = insertCapturedFile(*this, in, *rows.front(), receipt);
    step = "2";
    beginFresh();
    step = "3";
    insertCapturedLines(*this, columns, rows, receipt, file);
    step = "4";
    beginFresh();
    openCapturedVerification(*this, in, *rows.back(), receipt);
    step = "5";
    markCapturedVerified(*this, receipt);
    step = "6";
    beginFresh();
    consolidateVerified(*this, receipt);
    step = "7";
    beginFresh();
    const std::string folio = applyCapturedReceipt(*this, in, *rows.back(), receipt, step);
    // The commit comes after the folio has been read, so a failure up to here returns the error
    // text instead of a folio.
    fdTrans.commit();
    Desconectar();
    return folio;
  } catch (const std::exception& e) {
    abandon(*this, "RM_SetCreaRecepcion", e, " Paso: " + step);
    // Callers tell the three answers apart: a folio, an empty text when no document was made, or
    // the text starting with "Error: ".
    return std::string("Error: ") + errorClassName(e) + "\tMensaje: " + e.what();
  }
}

std::int32_t TMetodosZB::RM_GetSetEstatusDocto(std::int32_t IdRecepcion,
                                               const std::string& IDDispositivo,
                                               const std::string& Estatus,
                                               const std::string& Referencia) {
  log("RM_GetSetEstatusDocto\t" + std::to_string(IdRecepcion) + "\t" + IDDispositivo);
  try {
    Conectar();
    beginFresh();
    db::Statement verificacion =
        fdConexion.prepare(fdTrans, "SELECT ESTATUS FROM ZEBRIK_RM_DOCTO WHERE RECEPCION_ID = :ID");
    verificacion.set("ID", std::int64_t{IdRecepcion}).execute(fdTrans);
    // The record exists exactly when the select returned a value; no more than the first is read.
    const bool conRegistro = !verificacion.returned().empty();
    std::int32_t code = 0;
    // Only the exact text "GET" reads. Any other text is written as the new status, as given.
    if (Estatus == "GET") {
      if (conRegistro) {
        const std::string e = trimmedText(verificacion.returned().at(0));
        // For example, a record with 'T' gives 104, and one with 'E' gives 105.
        code = e == "P"   ? kVerificationPending
               : e == "T" ? kVerificationFinished
                          : kVerificationOther;
      } else {
        db::Statement recepcion = fdConexion.prepare(
            fdTrans, "SELECT ESTATUS FROM ZEBRIK_RECEPCION WHERE RECEPCION_ID = :ID");
        recepcion.set("ID", std::int64_t{IdRecepcion}).execute(fdTrans);
        if (recepcion.returned().empty()) {
          code = kReceiptMissing;
        } else {
          const std::string e = trimmedText(recepcion.returned().at(0));
          // For example, a receipt with 'P' and no verification record gives 100.
          code = e == "P" ? kReceiptPending : e == "T" ? kReceiptFinished : kReceiptOther;
        }
      }
    } else if (!conRegistro) {
      code = kNoVerificationRecord;
    } else {
      // The update also replaces the device and reference, so the record passes to the device that
      // asked for the change.
      db::Statement cambia =
          fdConexion.prepare(fdTrans,
                             "UPDATE ZEBRIK_RM_DOCTO SET IDDISPOSITIVO = :IDDISPOSITIVO, "
                             "ESTATUS = :ESTATUS, REFERENCIA = :REFERENCIA "
                             "WHERE RECEPCION_ID = :RECEPCION_ID;");
      cambia.set("IDDISPOSITIVO", IDDispositivo)
          .set("ESTATUS", Estatus)
          .set("REFERENCIA", Referencia)
          .set("RECEPCION_ID", std::int64_t{IdRecepcion});
      cambia.execute(fdTrans);
      // This is the only branch that commits; the GET branch only reads.
      fdTrans.commit();
      code = kStatusChanged;
    }
    Desconectar();
    return code;
  } catch (const std::exception& e) {
    abandon(*this, "RM_GetSetEstatusDocto", e);
    // 0 is none of the status codes above, so it marks a failure here.
    return 0;
  }
}

std::int32_t TMetodosZB::RM_SetIncidenciaDocto(const DataSetList& Registros) {
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = liveRows(in);
    log("RM_SetIncidenciaDocto\t" + std::to_string(filas.size()));
    // The same names serve as input columns and as statement parameters, so one array drives both
    // lookups.
    const char* campos[] = {"RECEPCION_ID",   "IDDISPOSITIVO", "TIPO_INCIDENCIA",     "FOLIO",
                            "CLAVE_ARTICULO", "REFERENCIA",    "FECHA_HORA_CREACION", "USUARIO"};
    std::vector<std::size_t> columnas;
    for (const char* c : campos) columnas.push_back(in.columnIndex(c));
    db::Statement ins = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RM_DOCTO_DET (INCIDENCIAS_ID, RECEPCION_ID, IDDISPOSITIVO, "
        "TIPO_INCIDENCIA, FOLIO, CLAVE_ARTICULO, REFERENCIA, FECHA_HORA_CREACION, USUARIO) "
        "VALUES (-1, :RECEPCION_ID, :IDDISPOSITIVO, :TIPO_INCIDENCIA, :FOLIO, :CLAVE_ARTICULO, "
        ":REFERENCIA, :FECHA_HORA_CREACION, :USUARIO)");
    for (const Row* r : filas) {
      // Each of the eight fields of a row is bound by name from its looked-up position before the
      // row is inserted.
      for (std::size_t i = 0; i < columnas.size(); ++i) ins.set(campos[i], r->values[columnas[i]]);
      ins.execute(fdTrans);
    }
    fdTrans.commit();
    Desconectar();
    // A capture with no rows inserts nothing and still commits and returns 0.
    return 0;
  } catch (const std::exception& e) {
    abandon(*this, "RM_SetIncidenciaDocto", e);
    return kFailed;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GetDetalleIncide(const std::string& Folio,
                                                           const std::string& Tipo) {
  log("RM_GetDetalleIncide\t" + Folio + "\t" + Tipo);
  // Both texts go straight to the status procedure; IMAGEN is an added null BLOB column.
  return downloadOrNull(*this,
                        "SELECT E.*, CAST( NULL AS BLOB) IMAGEN "
                        "FROM ZEBRIK_RM_GETDOCTO_ESTATUS(:FOLIO, :TIPO) E",
                        {{"FOLIO", Folio}, {"TIPO", Tipo}}, {},
                        abandonOnFailure(*this, "RM_GetDetalleIncide"));
}

std::int32_t TMetodosZB::RM_InsertaVerificados(const DataSetList& Registros) {
  try {
    Conectar();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = liveRows(in);
    log("RM_InsertaVerificados\t" + std::to_string(filas.size()));
    // The three positions are looked up once and reused on every rerun of the block below.
    const std::size_t cRecepcion = in.columnIndex("RECEPCION_ID");
    const std::size_t cArticulo = in.columnIndex("ARTICULO_ID");
    const std::size_t cUnidad = in.columnIndex("UNIDAD_VERIFICADA");
    // The earlier upload is replaced in the same transaction as the new one is written, so
    // a failed upload leaves it in place.
    beginFresh();
    retryOnWriteConflict(*this, [&] {
      // An empty upload deletes nothing and inserts nothing, but still sets the semaphore to "SI"
      // and returns 100.
      if (!filas.empty()) {
        db::Statement borra = fdConexion.prepare(
            fdTrans, "DELETE FROM ZEBRIK_RM_VERIFICADOS WHERE RECEPCION_ID = :RECEPCION");
        // Only the first row's receipt is cleared. Rows of another receipt in the same upload are
        // added beside that receipt's earlier rows.
        borra.set("RECEPCION", filas.front()->values[cRecepcion]).execute(fdTrans);
      }
      // Each added row supplies RECEPCION_ID, ARTICULO_ID and UNIDAD_VERIFICADA in that order,
      // matching $0, $1 and $2.
      BlockInsert ins(fdConexion, fdTrans, "ZEBRIK_RM_VERIFICADOS",
                      {"RECEPCION_ID", "ARTICULO_ID", "UNIDAD_VERIFICADA"},
                      "INSERT INTO ZEBRIK_RM_VERIFICADOS (VERIFICADO_ID, RECEPCION_ID, "
                      "ARTICULO_ID, UNIDAD_VERIFICADA) VALUES (-1, $0, $1, $2)");
      for (const Row* r : filas)
        ins.add({r->values[cRecepcion], r->values[cArticulo], r->values[cUnidad]});
      ins.finish();
      // From this commit on, RM_SemaforoCierre answers 500 until a closing writes "NO" again.
      setClosingSemaphore(*this, "SI");
    });
    fdTrans.commit();
    Desconectar();
    return kVerifiedStored;
  } catch (const std::exception& e) {
    abandon(*this, "RM_InsertaVerificados", e);
    return kWriteFailed;
  }
}

std::int32_t TMetodosZB::RM_SemaforoCierre(std::int32_t RecepcionID) {
  const std::string id = std::to_string(RecepcionID);
  log("RM_SemaforoCierre\tidRecepcion: " + id);
  // A connection that fails is the caller's error, not a code.
  if (!Conectar()) throw db::Error("database not connected");
  try {
    // Read on the second transaction, apart from the one the other methods use.
    if (fdTransOnLine.active()) fdTransOnLine.commit();
    fdTransOnLine = begin();
    // Reads one configuration value as text, in the second transaction.
    auto ajuste = [&](std::string_view clave) {
      db::Statement q = fdConexion.prepare(
          fdTransOnLine, "SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = :C");
      q.set("C", std::string(clave));
      return valueToText(firstValue(q, fdTransOnLine));
    };
    // Only the exact text "NO" lets the closing go on. "SI", "no" and a padded value all answer
    // 500. Nothing here writes the semaphore.
    if (ajuste("CERRAR_DOCTO") != "NO") {
      log("RM_SemaforoCierre\t500\tEl proceso de cierre esta siendo utilizado.");
      return kClosingTaken;
    }
    // Unlike the semaphore value, the kind is trimmed before it is compared.
    std::string tipo(trim(ajuste("DOCUMENTO_GEN")));
    // Only "TR" defers to the receipt's station; any other global kind is mapped directly.
    if (tipo != "TR") {
      log("RM_SemaforoCierre\tGenera documento.\t" + tipo);
    } else {
      db::Statement q = fdConexion.prepare(
          fdTransOnLine,
          "SELECT M.DOCUMENTO_GEN FROM ZEBRIK_RECEPCION R LEFT JOIN ZEBRIK_RECEPCION_MESAS M "
          "ON M.MESA_RECEPCION_ID = R.MESA_RECEPCION_ID WHERE R.RECEPCION_ID = :ID");
      q.set("ID", std::int64_t{RecepcionID}).execute(fdTransOnLine);
      // A missing receipt gives no row and 400. A receipt whose station is missing still gives a
      // row, through the LEFT JOIN, with a null DOCUMENTO_GEN.
      if (q.returned().empty()) {
        log("RM_SemaforoCierre\t" + id + "\t" +
            "No se encontro registro del IdRecepcion para el tipo de documento a generar.");
        return kFailed;
      }
      tipo = trimmedText(q.returned().at(0));
      log("RM_SemaforoCierre\t" + tipo + "\t" +
          "Generará documento conforme a la configuración de la estación.");
    }
    // For example, a global IN answers 101, and a global TR with a CM station answers 103.
    if (tipo == "IN") return kGeneratesInventoryEntry;
    if (tipo == "TS") return kGeneratesTransfer;
    if (tipo == "CM") return kGeneratesPurchase;
    if (tipo == "RM") return kGeneratesGoodsReceipt;
    return kUnknownDocumentKind;
  } catch (const std::exception& e) {
    abandon(*this, "RM_SemaforoCierre", e);
    // A caught failure answers 400, the same as a missing receipt.
    return kFailed;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GeneraDocumento(const DataSetList& Registros) {
  // The release runs in its own fresh transaction and commits alone, so it stands even when the
  // application that follows fails.
  auto releaseSemaphore = [this] {
    beginFresh();
    retryOnWriteConflict(*this, [this] { setClosingSemaphore(*this, "NO"); });
    fdTrans.commit();
  };
  try {
    Conectar();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = liveRows(in);
    // The error is caught below, so even an empty request releases the semaphore and answers null.
    if (filas.empty()) throw std::out_of_range("No hay parámetros para generar el documento.");
    const Row& p = *filas.front();
    log("RM_GeneraDocumento\t" + valueToText(in.value(p, "RecepcionID")));
    // Releasing before applying means another handheld may find the closing free while this
    // document is still being applied.
    releaseSemaphore();
    beginFresh();
    const DataSet documentos =
        applyDocument(*this, DocumentApplication{.recepcion = in.value(p, "RecepcionID"),
                                                 .proveedor = in.value(p, "ProveedorID"),
                                                 .condicion = in.value(p, "ConPagoID"),
                                                 .almacen = in.value(p, "AlmacenIdOrg"),
                                                 .destino = in.value(p, "AlmacenIdDestino"),
                                                 .fecha = dateOnly(in.value(p, "Fecha")),
                                                 .descripcion = in.value(p, "Descripcion"),
                                                 .descuento = in.value(p, "Dscto")});
    log("RM_GeneraDocumento\tDocumentos: " + std::to_string(documentos.rowCount()));
    fdTrans.commit();
    Desconectar();
    // The answer holds one data set: the procedure's rows, one per document made.
    return DataSetList{documentos};
  } catch (const std::exception& e) {
    abandon(*this, "RM_GeneraDocumento", e);
    // A failed generation leaves the closing free for the next try.
    try {
      // If this second release fails as well, its own error line is written and the answer stays
      // null.
      releaseSemaphore();
      Desconectar();
    } catch (const std::exception& again) {
      abandon(*this, "RM_GeneraDocumento", again);
    }
    return std::nullopt;
  }
}

std::int32_t TMetodosZB::RM_CancelarVerificacion(std::int32_t RecepcionID,
                                                 const std::string& IDDispositivo) {
  const std::string id = std::to_string(RecepcionID);
  log("RM_CancelarVerificacion\t" + id + "\t" + IDDispositivo);
  try {
    Conectar();
    beginFresh();
    // The cascades take the incidents, verified and consolidated units with it.
    db::Statement borra =
        fdConexion.prepare(fdTrans, "DELETE FROM ZEBRIK_RM_DOCTO WHERE RECEPCION_ID = :ID");
    // A receipt without a record deletes nothing and still answers 0.
    borra.set("ID", std::int64_t{RecepcionID}).execute(fdTrans);
    fdTrans.commit();
    Desconectar();
    log("RM_CancelarVerificacion\tDispositivo: " + IDDispositivo + "\tRecepción: " + id);
    return 0;
  } catch (const std::exception& e) {
    abandon(*this, "RM_CancelarVerificacion", e);
    return kFailed;
  }
}

// ---- Users and stations

namespace {

// The administrator's user id, created with the initial password digest when missing.
std::int64_t administratorId(TMetodosZB& m, std::string_view method) {
  // The match ignores case; with several matches, the lowest id is taken.
  db::Statement busca = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT FIRST 1 USUARIO_ID FROM ZEBRIK_SRVAPP_USUARIOS WHERE UPPER(USUARIO) = 'SYSDBA' "
      "ORDER BY USUARIO_ID");
  const Value id = firstValue(busca, m.fdTrans);
  // The stored id is read as a 64-bit integer; the new user is created only when no row matched.
  if (!isNull(id)) return std::get<std::int64_t>(id);
  log(std::string(method) + "\tSe creo usuario SYSDBA");
  db::Statement crea =
      m.fdConexion.prepare(m.fdTrans,
                           "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) "
                           "VALUES (-1, 'SYSDBA', :PASS) RETURNING USUARIO_ID");
  // The password stored is PassSYSDBA from the current settings, and the id the table assigns
  // comes back through RETURNING.
  crea.set("PASS", currentSettings().PassSYSDBA).execute(m.fdTrans);
  const std::int64_t nuevo = std::get<std::int64_t>(crea.returned("USUARIO_ID"));
  // After the user is created, the grants that follow run in a new transaction.
  m.beginFresh();
  return nuevo;
}

// Any single permission between 1100 and 1150 is enough to count.
bool hasReceivingPermissions(TMetodosZB& m, std::int64_t usuario) {
  db::Statement q =
      m.fdConexion.prepare(m.fdTrans,
                           "SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID "
                           "AND PERMISO_ID BETWEEN 1100 AND 1150");
  q.set("ID", usuario);
  return std::get<std::int64_t>(firstValue(q, m.fdTrans)) > 0;
}

void grantInitialPermissions(TMetodosZB& m, std::int64_t usuario) {
  db::Statement ins = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
      "VALUES (-1, :USUARIO, :PERMISO)");
  // Twelve rows are inserted through one prepared statement; nothing checks whether a grant
  // already exists.
  for (std::int64_t p = kFirstPermission; p <= kLastInitialPermission; ++p)
    ins.set("USUARIO", usuario).set("PERMISO", p).execute(m.fdTrans);
}

// EXISTS lists each user once, however many receiving permissions they hold, ordered by name and
// then by id.
DataSet receivingUsers(TMetodosZB& m) {
  db::Statement q = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT U.USUARIO_ID, U.USUARIO, CAST( NULL AS BLOB) IMAGEN FROM ZEBRIK_SRVAPP_USUARIOS U "
      "WHERE EXISTS (SELECT 1 FROM ZEBRIK_SRVAPP_PERMISOS P WHERE P.USUARIO_ID = U.USUARIO_ID "
      "AND P.PERMISO_ID BETWEEN 1100 AND 1150) ORDER BY U.USUARIO, U.USUARIO_ID");
  return q.query(m.fdTrans, "fdVarias");
}

// Only the receiving range is removed; permissions of other applications stay.
void removeReceivingPermissions(TMetodosZB& m, std::int32_t usuario) {
  db::Statement q =
      m.fdConexion.prepare(m.fdTrans,
                           "DELETE FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID "
                           "AND PERMISO_ID BETWEEN 1100 AND 1150");
  q.set("ID", std::int64_t{usuario}).execute(m.fdTrans);
}

}  // namespace

std::optional<DataSetList> TMetodosZB::RM_Autenticacion(const std::string& UsuarioLogueado,
                                                        const std::string& PassLogueado) {
  log("RM_Autenticacion\t" + UsuarioLogueado);
  try {
    Conectar();
    beginFresh();
    db::Statement q = fdConexion.prepare(
        fdTrans,
        "SELECT P.PERMISO_ID, U.USUARIO, U.PASS FROM ZEBRIK_SRVAPP_USUARIOS U "
        "INNER JOIN ZEBRIK_SRVAPP_PERMISOS P ON P.USUARIO_ID = U.USUARIO_ID "
        "WHERE U.USUARIO = :USUARIO AND U.PASS = :PASS AND P.PERMISO_ID BETWEEN 1100 AND 1150 "
        "ORDER BY P.PERMISO_ID");
    q.set("USUARIO", UsuarioLogueado).set("PASS", PassLogueado);
    // The SQL match may also return rows whose stored texts differ from the login only by trailing
    // blanks.
    const DataSet encontrados = q.query(fdTrans);
    // The database's equality ignores trailing blanks; a login compares the texts exactly.
    DataSet permisos("fdVarias");
    // Only the PERMISO_ID column is carried over to the answer.
    permisos.addColumn(encontrados.columns().at(0));
    for (const Row& r : encontrados.rows())
      if (valueToText(r.values[1]) == UsuarioLogueado && valueToText(r.values[2]) == PassLogueado)
        permisos.appendRow().values = {r.values[0]};
    if (permisos.rowCount() == 0) {
      // A failed login makes sure someone can administer the application.
      const std::int64_t admin = administratorId(*this, "RM_Autenticacion");
      // Grants are made only when the administrator holds no receiving permission. Desconectar's
      // commit keeps them, as it keeps the record in RM_GetDetalleRecepcion.
      if (!hasReceivingPermissions(*this, admin)) grantInitialPermissions(*this, admin);
    }
    log("RM_Autenticacion\tUsuario: " + UsuarioLogueado +
        "\tPermisos: " + std::to_string(permisos.rowCount()));
    Desconectar();
    // A failed login still gets a non-null answer, an empty permission list; null means the method
    // itself failed.
    return DataSetList{std::move(permisos)};
  } catch (const std::exception& e) {
    abandon(*this, "RM_Autenticacion", e);
    return std::nullopt;
  }
}

std::optional<DataSetList> TMetodosZB::RM_Usuarios() {
  log("RM_Usuarios");
  try {
    Conectar();
    beginFresh();
    DataSet usuarios = receivingUsers(*this);
    // With no receiving user at all, the administrator cannot already hold any permission in the
    // range, so the grants go ahead without a check.
    if (usuarios.rowCount() == 0) {
      const std::int64_t admin = administratorId(*this, "RM_Usuarios");
      grantInitialPermissions(*this, admin);
      beginFresh();
      log("RM_Usuarios\tSe cargaron permisos para RM a usuario SYSDBA");
      // The list is read again in the fresh transaction, so it includes the administrator just
      // granted.
      usuarios = receivingUsers(*this);
    }
    Desconectar();
    return DataSetList{std::move(usuarios)};
  } catch (const std::exception& e) {
    abandon(*this, "RM_Usuarios", e);
    return std::nullopt;
  }
}

std::int32_t TMetodosZB::RM_EliminaPermisos(std::int32_t UsuarioID) {
  log("RM_EliminaPermisos\t" + std::to_string(UsuarioID));
  try {
    Conectar();
    beginFresh();
    // Only receiving permissions go; the user row and other permissions stay.
    removeReceivingPermissions(*this, UsuarioID);
    fdTrans.commit();
    Desconectar();
    return 0;
  } catch (const std::exception& e) {
    // A failure is reported as its sibling reports it, not as success.
    abandon(*this, "RM_EliminaPermisos", e);
    return kWriteFailed;
  }
}

std::int32_t TMetodosZB::RM_EliminaUsuario(std::int32_t UsuarioID) {
  log("RM_EliminaUsuario\t" + std::to_string(UsuarioID));
  try {
    Conectar();
    beginFresh();
    // The receiving permissions are removed first, so the count below sees only those of other
    // applications.
    removeReceivingPermissions(*this, UsuarioID);
    db::Statement quedan = fdConexion.prepare(
        fdTrans, "SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID");
    quedan.set("ID", std::int64_t{UsuarioID});
    std::int32_t code = kUserKept;  // still a user of another handheld application
    // When no permission of any application remains, the user row is deleted as well, in the same
    // transaction.
    if (std::get<std::int64_t>(firstValue(quedan, fdTrans)) == 0) {
      db::Statement borra =
          fdConexion.prepare(fdTrans, "DELETE FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO_ID = :ID");
      borra.set("ID", std::int64_t{UsuarioID}).execute(fdTrans);
      code = kUserRemoved;
    }
    fdTrans.commit();
    Desconectar();
    return code;
  } catch (const std::exception& e) {
    abandon(*this, "RM_EliminaUsuario", e);
    return kWriteFailed;
  }
}

std::optional<DataSetList> TMetodosZB::RM_Terminales() {
  log("RM_Terminales");
  // Concepts are joined by name; the LEFT JOIN keeps a station without a matching concept, leaving
  // its concept columns null.
  return downloadOrNull(
      *this,
      "SELECT M.NOMBRE, M.MESA_RECEPCION_ID, M.ESTATUS, M.DOCUMENTO_GEN, C.NOMBRE AS CONCEPTO, "
      "C.CONCEPTO_IN_ID AS CONCEPTO_IN_ID, M.SERIE, M.CONSECUTIVO "
      "FROM ZEBRIK_RECEPCION_MESAS M LEFT JOIN CONCEPTOS_IN C ON C.NOMBRE = M.CONCEPTO_IN "
      "ORDER BY M.NOMBRE, M.MESA_RECEPCION_ID",
      {}, {}, abandonOnFailure(*this, "RM_Terminales"));
}

}  // namespace zb
