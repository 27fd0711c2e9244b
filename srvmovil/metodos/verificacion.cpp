// Document verification: the family's schema, the verification of an existing ERP document
// named by a ZBFolio (its status, lines, codes, incidents and result), and the family's
// users.

#include <optional>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/text.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"
#include "srvmovil/metodos/usuarios.h"
#include "srvmovil/sql/scripts.h"

namespace zb {
namespace {

// Result codes of the family.
constexpr std::int32_t kFree = 0;
// Same number as kFree; the write methods use it to report completion.
constexpr std::int32_t kDone = 0;
// Folio and incident results share numbers: a malformed folio and a missing record for incidents
// both give 500.
constexpr std::int32_t kMalformedFolio = 500;
constexpr std::int32_t kNoInitialRecord = 500;
// Returned by VDGetEstatusDocto for a record that is no longer open. VDEliminaValidacion uses the
// same 501 as kNotFound.
constexpr std::int32_t kVerifiedBefore = 501;
constexpr std::int32_t kNotFound = 501;
// There is no verification record, and no document with a non-zero DOCTO_ID.
constexpr std::int32_t kMissingOrCancelled = 502;
// A record exists and its ESTATUS is "P".
constexpr std::int32_t kBeingVerified = 503;
// VDEliminaUsuario's outcomes: the user row was deleted, the user was kept because other
// permissions remain, or an exception occurred.
constexpr std::int32_t kUserRemoved = 100;
constexpr std::int32_t kUserKept = 101;
constexpr std::int32_t kUserFailure = 500;

// The incident type that belongs to no verification record.
constexpr std::int64_t kIncidentWithoutRecord = 100;

// The verification application's permissions; the first marks a user of it.
constexpr std::int64_t kFirstVerifierPermission = 1000;
// Both bounds are inclusive in the BETWEEN filters, so permissions 1000 to 1050 count.
constexpr std::int64_t kLastVerifierPermission = 1050;

// A document named by the handheld: kind letter and ERP folio.
struct ZBFolio {
  std::string tipo;   // one letter
  std::string folio;  // as stored in the ERP
};

// The kind letter (one of the known kinds, upper case) followed by the folio as typed,
// which is brought to the ERP's form. nullopt when the letter is not a known kind; the
// methods that report it name themselves in `method`.
std::optional<ZBFolio> parseZBFolio(const std::string& zbFolio, std::string_view method = {}) {
  // The letter must be one of V, O, P, R, F, T, E, S, C or D and is matched case-sensitively, so
  // "v12" is refused. "V12" gives tipo "V" and the folio FormateaFolio("12"). An empty text is
  // refused too.
  constexpr std::string_view kTipos = "VOPRFTESCD";
  if (zbFolio.empty() || kTipos.find(zbFolio.front()) == std::string_view::npos) {
    if (!method.empty()) log(std::string(method) + "\tFOLIO MAL FORMADO\t" + zbFolio);
    return std::nullopt;
  }
  return ZBFolio{std::string(1, zbFolio.front()),
                 FormateaFolio(std::string_view(zbFolio).substr(1))};
}

// The text of a text value; other kinds read as empty.
const std::string& stringOrEmpty(const Value& v) {
  // Null and non-text values read as a shared static empty string, so a comparison such as == "P"
  // is false.
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&v);
  return s ? *s : empty;
}

// Errors reach the caller; what the failed call left uncommitted is rolled back at once
// instead of waiting for the session's next connect.
template <class Fn>
auto rollbackOnError(db::Transaction& tr, Fn&& fn) -> decltype(fn()) {
  // Catches every exception, so database errors and conversion errors such as integerOf's
  // invalid_argument both roll back before being rethrown.
  try {
    return fn();
  } catch (...) {
    tr.rollbackQuietly();
    throw;
  }
}

// The verification record of a document (a kind letter and a folio name at most one).
DataSet verificationRecord(db::Attachment& att, db::Transaction& tr, const std::string& tipo,
                           const std::string& folio) {
  // Matched by folio and kind letter; callers read only the first row.
  db::Statement q = att.prepare(tr,
                                "SELECT * FROM ZEBRIK_VD_DOCTO "
                                "WHERE FOLIO = :C_FOLIO "
                                "AND TIPO_DOCTO = :C_TIPO_DOCTO");
  q.set("C_FOLIO", folio).set("C_TIPO_DOCTO", tipo);
  return q.query(tr);
}

}  // namespace

std::int32_t TMetodosZB::VDValidarMetadatos() {
  return validateSchema(SchemaGroup{.method = "VDValidarMetadatos",
                                    .marker = "ZEBRIK_VD_DOCTO",
                                    .scripts = {sql::script("verificacion.sql")}});
}

std::int32_t TMetodosZB::VDGetEstatusDocto(const std::string& ZBFolio,
                                           const std::string& /*IDDispositivo*/) {
  // A refused folio is logged under this method's name and answers 500 without connecting.
  const std::optional<zb::ZBFolio> doc = parseZBFolio(ZBFolio, "VDGetEstatusDocto");
  if (!doc) return kMalformedFolio;
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    beginFresh();
    const DataSet found = verificationRecord(fdConexion, fdTrans, doc->tipo, doc->folio);
    // An existing record decides on its own: ESTATUS "P" gives 503, and any other status, null
    // included, gives 501.
    if (found.rowCount() > 0) {
      // Every device is told the same while the record is open, the one that opened it too.
      const bool abierto = stringOrEmpty(found.value(found.rows().front(), "ESTATUS")) == "P";
      if (abierto)
        log("VDGetEstatusDocto\tVERIFICANDO EN OTRO DISPOSITIVO\t" + doc->folio + "\t" + doc->tipo);
      else
        log("VDGetEstatusDocto\tPREVIAMENTE VERIFICADO\t" + ZBFolio + "\t" + doc->tipo);
      Desconectar();
      return abierto ? kBeingVerified : kVerifiedBefore;
    }
    db::Statement cabecera =
        fdConexion.prepare(fdTrans, "SELECT * FROM ZEBRIK_VD_GETDOCTO(:TIPO_DOCTO, :FOLIO_DOCTO)");
    cabecera.set("TIPO_DOCTO", doc->tipo).set("FOLIO_DOCTO", doc->folio);
    const DataSet header = cabecera.query(fdTrans);
    // No header row, a null DOCTO_ID and a DOCTO_ID of 0 all count as a missing or cancelled
    // document. A DOCTO_ID text that is not a number makes integerOf throw.
    const std::optional<std::int64_t> id =
        header.rowCount() > 0 ? integerOf(header.value(header.rows().front(), "DOCTO_ID"))
                              : std::nullopt;
    if (id.value_or(0) != 0) return kFree;
    log("VDGetEstatusDocto\tDOCUMENTO NO EXISTE O CANCELADO\t" + ZBFolio + "\t" + doc->tipo);
    Desconectar();
    return kMissingOrCancelled;
  });
}

std::optional<EncodedDataSetList> TMetodosZB::VDGetDetalleDocto(const std::string& ZBFolio,
                                                                const std::string& IDDispositivo,
                                                                const std::string& SoloLectura) {
  // No method name is passed, so a refused folio answers nullopt without a log line.
  const std::optional<zb::ZBFolio> doc = parseZBFolio(ZBFolio);
  if (!doc) return std::nullopt;
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    // The rows stream straight into the encoded list. Only "S" binds SOLO_LECTURA as true; any
    // other text binds false.
    EncodedDataSetList result = encodeQuery(
        *this,
        "SELECT * FROM ZEBRIK_VD_GETDOCTO_DET(:TIPO_DOCTO, :FOLIO_DOCTO, :IDDISPOSITIVO, "
        ":SOLO_LECTURA)",
        {{"TIPO_DOCTO", doc->tipo},
         {"FOLIO_DOCTO", doc->folio},
         {"IDDISPOSITIVO", IDDispositivo},
         {"SOLO_LECTURA", SoloLectura == "S"}});
    // The commit comes only after every row is encoded, so an error while fetching rolls the
    // record back through rollbackOnError.
    fdTrans.commit();  // keeps the verification record the procedure opened
    Desconectar();
    return std::optional<EncodedDataSetList>(std::move(result));
  });
}

std::optional<DataSetList> TMetodosZB::VDGetDetalleClave(const std::string& ZBFolio,
                                                         const std::string& /*IDDispositivo*/) {
  const std::optional<zb::ZBFolio> doc = parseZBFolio(ZBFolio);
  if (!doc) return std::nullopt;
  return rollbackOnError(fdTrans, [&] {
    // The GROUP BY over all five columns returns each code once, even when several lines of the
    // document share it.
    return std::optional<DataSetList>(
        download(*this,
                 "SELECT CLAVE_ARTICULO_ID, ARTICULO_ID, CLAVE_ARTICULO, ROL_CLAVE, CONTENIDO "
                 "FROM ZEBRIK_VD_GETDOCTO_DET_CLV(:TIPO_DOCTO, :FOLIO_DOCTO) "
                 "GROUP BY CLAVE_ARTICULO_ID, ARTICULO_ID, CLAVE_ARTICULO, ROL_CLAVE, CONTENIDO",
                 {{"TIPO_DOCTO", doc->tipo}, {"FOLIO_DOCTO", doc->folio}}, {}));
  });
}

std::int32_t TMetodosZB::VDSetEstatusDocto(const std::string& ZBFolio,
                                           const std::string& /*IDDispositivo*/,
                                           const std::string& Estatus,
                                           const std::string& Referencia) {
  const std::optional<zb::ZBFolio> doc = parseZBFolio(ZBFolio);
  if (!doc) return kMalformedFolio;
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    // Runs through executeAutoCommit rather than fdTrans. Estatus and Referencia are stored as
    // sent, without any check.
    executeAutoCommit(
        "UPDATE ZEBRIK_VD_DOCTO SET ESTATUS = :ESTATUS,  "
        "REFERENCIA = :REFERENCIA "
        "WHERE TIPO_DOCTO = :TIPO_DOCTO "
        "AND FOLIO = :FOLIO_DOCTO;",
        {{"ESTATUS", Estatus},
         {"REFERENCIA", Referencia},
         {"TIPO_DOCTO", doc->tipo},
         {"FOLIO_DOCTO", doc->folio}});
    Desconectar();
    return kDone;  // also when no record matched
  });
}

std::int32_t TMetodosZB::VDSetIncidenciaDocto(const DataSetList& Registros) {
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    beginFresh();
    // Column positions are looked up once and reused for every row.
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = liveRows(in);
    const std::size_t cTipo = in.columnIndex("TIPO_INCIDENCIA");
    const std::size_t cZBFolio = in.columnIndex("ZBFOLIO");
    const std::size_t cDispositivo = in.columnIndex("IDDISPOSITIVO");
    const std::size_t cClave = in.columnIndex("CLAVE_ARTICULO");
    const std::size_t cReferencia = in.columnIndex("REFERENCIA");
    const std::size_t cFecha = in.columnIndex("FECHA_HORA_CREACION");
    const std::size_t cUsuario = in.columnIndex("USUARIO");

    // Every row takes the record of the first row's document. A data set without rows reads
    // as a first row of empty fields: no record has its document.
    const auto campo = [&](std::size_t c) {
      return filas.empty() ? Value{} : filas.front()->values[c];
    };
    // Stays 0 for incidents of type 100, so their rows point at no record.
    std::int64_t registro = 0;
    // A first row with TIPO_INCIDENCIA 100 skips the lookup. Any other type, null read as 0, needs
    // the record of the first row's ZBFOLIO.
    const std::int64_t tipo = integerOf(campo(cTipo)).value_or(0);
    if (tipo != kIncidentWithoutRecord) {
      const std::string zbFolio = valueToText(campo(cZBFolio));
      // The letter is taken as sent, whether or not it names a known kind.
      const std::string letra = zbFolio.substr(0, 1);
      // An empty ZBFOLIO gives an empty letter and FormateaFolio of empty text as the folio.
      const std::string folio = FormateaFolio(std::string_view(zbFolio).substr(letra.size()));
      const DataSet found = verificationRecord(fdConexion, fdTrans, letra, folio);
      // Nothing has been inserted yet, so after the rollback the caller gets 500 and no rows are
      // stored.
      if (found.rowCount() == 0) {
        log("VDSetIncidenciaDocto\tRegistro inicial no encontrado\t" +
            valueToText(campo(cDispositivo)) + "\t" + "TIPO_INCIDENCIA:" + std::to_string(tipo) +
            "\t" + "Tipo: " + letra + "\t" + "Folio: " + folio);
        fdTrans.rollback();
        return kNoInitialRecord;
      }
      // value() throws bad_optional_access when VALIDADOCTO_ID is null, and rollbackOnError then
      // rolls back.
      registro = integerOf(found.value(found.rows().front(), "VALIDADOCTO_ID")).value();
    }

    db::Statement ins = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_VD_DOCTO_DET (VALIDADOCTO_DET_ID, VALIDADOCTO_ID, IDDISPOSITIVO, "
        "TIPO_INCIDENCIA, ZBFOLIO, CLAVE_ARTICULO, REFERENCIA, FECHA_HORA_CREACION, USUARIO) "
        "VALUES (-1, :VALIDADOCTO_ID, :IDDISPOSITIVO, :TIPO_INCIDENCIA, :ZBFOLIO, "
        ":CLAVE_ARTICULO, :REFERENCIA, :FECHA_HORA_CREACION, :USUARIO)");
    LogBatch lines;
    for (const Row* r : filas) {
      // Each row binds its own type, so later rows may carry another type while all of them share
      // the first row's record.
      const std::optional<std::int64_t> tipo = integerOf(r->values[cTipo]);
      ins.set("VALIDADOCTO_ID", registro)
          .set("IDDISPOSITIVO", r->values[cDispositivo])
          .set("TIPO_INCIDENCIA", tipo ? Value(*tipo) : Value())
          .set("ZBFOLIO", r->values[cZBFolio])
          .set("CLAVE_ARTICULO", r->values[cClave])
          .set("REFERENCIA", r->values[cReferencia])
          .set("FECHA_HORA_CREACION", r->values[cFecha])
          .set("USUARIO", r->values[cUsuario]);
      ins.execute(fdTrans);
      lines.add("SetIncidencia, Clave:" + valueToText(r->values[cClave]) +
                ", TIPO_INCIDENCIA:" + (tipo ? std::to_string(*tipo) : std::string()));
    }
    // There is one commit after the loop, so an error on any row rolls back every row of the call.
    fdTrans.commit();
    Desconectar();
    return kDone;
  });
}

std::optional<DataSetList> TMetodosZB::VDGetDetalleIncide(const std::string& ZBFolio) {
  // An empty ZBFolio answers nullopt without connecting.
  if (ZBFolio.empty()) return std::nullopt;
  // The ZBFolio exactly as the incidents were sent: no formatting.
  return downloadOrNull(*this,
                        "SELECT V.*, CAST( NULL AS BLOB) IMAGEN, VP.ESTATUS "
                        "FROM ZEBRIK_VD_DOCTO_DET V "
                        "LEFT JOIN ZEBRIK_VD_DOCTO VP ON VP.VALIDADOCTO_ID = V.VALIDADOCTO_ID "
                        "WHERE V.ZBFOLIO = :ZBFOLIO "
                        "ORDER BY V.FECHA_HORA_CREACION",
                        {{"ZBFOLIO", ZBFolio}}, {}, [this](const std::exception& e) {
                          // The failed call's transaction is rolled back before its error line is
                          // written; downloadOrNull then answers nullopt.
                          fdTrans.rollbackQuietly();
                          log(errorLineWithClass("VDGetDetalleIncide", e));
                        });
}

std::int32_t TMetodosZB::VDCancelarVerificacion(const std::string& ZBFolio,
                                                const std::string& /*IDDispositivo*/) {
  const std::optional<zb::ZBFolio> doc = parseZBFolio(ZBFolio);
  if (!doc) return kMalformedFolio;
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    // The record only: its incidents stay.
    executeAutoCommit(
        "DELETE FROM ZEBRIK_VD_DOCTO WHERE TIPO_DOCTO = :TIPO_DOCTO AND FOLIO = :FOLIO",
        {{"TIPO_DOCTO", doc->tipo}, {"FOLIO", doc->folio}});
    Desconectar();
    return kDone;
  });
}

std::int32_t TMetodosZB::VDEliminaValidacion(const std::string& ZBFolio,
                                             const std::string& /*IDDispositivo*/,
                                             const std::string& /*Usuario*/) {
  // A refused folio is logged under this method's name.
  const std::optional<zb::ZBFolio> doc = parseZBFolio(ZBFolio, "VDEliminaValidacion");
  if (!doc) return kMalformedFolio;
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    beginFresh();
    const DataSet found = verificationRecord(fdConexion, fdTrans, doc->tipo, doc->folio);
    // When no record is found, nothing has been changed.
    if (found.rowCount() == 0) {
      log("VDEliminaValidacion\tNo se encontro el documento\t" + doc->folio + "\t" + doc->tipo);
      return kNotFound;
    }
    const Value id = found.value(found.rows().front(), "VALIDADOCTO_ID");
    // Incidents first, each deletion committed on its own; those of type 100 (record 0)
    // are never touched.
    db::Statement incidencias =
        fdConexion.prepare(fdTrans, "DELETE FROM ZEBRIK_VD_DOCTO_DET WHERE VALIDADOCTO_ID = :ID");
    // The incidents are deleted and committed first, and the record is deleted in a new
    // transaction. If the second delete fails, the record stays without its incidents.
    incidencias.set("ID", id).execute(fdTrans);
    fdTrans.commit();
    // A new transaction begins after each commit, so the next statement and the session have one
    // open.
    fdTrans = begin();
    db::Statement registro =
        fdConexion.prepare(fdTrans, "DELETE FROM ZEBRIK_VD_DOCTO WHERE VALIDADOCTO_ID = :ID");
    registro.set("ID", id).execute(fdTrans);
    fdTrans.commit();
    fdTrans = begin();
    log("VDEliminaValidacion\tDocumento eliminado\t" + ZBFolio + "\t" + doc->tipo);
    Desconectar();
    return kDone;
  });
}

// ---- Verification users ----

DataSetList TMetodosZB::VDAutenticacion(const std::string& UsuarioLogueado,
                                        const std::string& PassLogueado) {
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    beginFresh();
    db::Statement q =
        fdConexion.prepare(fdTrans,
                           "SELECT U.USUARIO, U.PASS, P.PERMISO_ID FROM ZEBRIK_SRVAPP_USUARIOS U "
                           "INNER JOIN ZEBRIK_SRVAPP_PERMISOS P ON P.USUARIO_ID = U.USUARIO_ID "
                           "WHERE U.USUARIO = :USUARIO AND U.PASS = :PASS "
                           "AND P.PERMISO_ID BETWEEN :DESDE AND :HASTA");
    q.set("USUARIO", UsuarioLogueado)
        .set("PASS", PassLogueado)
        .set("DESDE", kFirstVerifierPermission)
        .set("HASTA", kLastVerifierPermission);
    // Rows that fail the exact credential check are dropped, and only PERMISO_ID is copied. A user
    // holding 1000 and 1003 gets two rows. A wrong password gets an empty data set that still has
    // the PERMISO_ID column.
    const DataSet rows = q.query(fdTrans);
    const std::size_t cPermiso = rows.columnIndex("PERMISO_ID");
    DataSet permisos("fdVarias");
    permisos.addColumn(rows.columns()[cPermiso]);
    for (const Row& r : rows.rows())
      if (credencialesExactas(rows, r, UsuarioLogueado, PassLogueado))
        permisos.appendRow().values = {r.values[cPermiso]};
    // The logged count is of permissions returned, not of users.
    log("VDAutenticacion\tUsuario: " + UsuarioLogueado + "\t" +
        "Permisos: " + std::to_string(permisos.rowCount()));
    Desconectar();
    return DataSetList{std::move(permisos)};
  });
}

DataSetList TMetodosZB::VDUsuarios() {
  // A user holding permission 1000 twice, which CrearPermisos allows, is listed twice. IMAGEN is
  // always a null blob.
  return rollbackOnError(fdTrans, [&] {
    // One row per permission row 1000: the password is never listed.
    return download(*this,
                    "SELECT U.USUARIO_ID, U.USUARIO, CAST(NULL AS BLOB) AS IMAGEN "
                    "FROM ZEBRIK_SRVAPP_USUARIOS U "
                    "INNER JOIN ZEBRIK_SRVAPP_PERMISOS P ON P.USUARIO_ID = U.USUARIO_ID "
                    "WHERE P.PERMISO_ID = :PERMISO",
                    {{"PERMISO", kFirstVerifierPermission}}, {});
  });
}

namespace {

void removeVerifierPermissions(db::Attachment& att, db::Transaction& tr, std::int32_t usuario) {
  // Deletes only permissions 1000 to 1050; the user's other permissions stay.
  db::Statement del = att.prepare(tr,
                                  "DELETE FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID "
                                  "AND PERMISO_ID BETWEEN :DESDE AND :HASTA");
  del.set("ID", std::int64_t{usuario})
      .set("DESDE", kFirstVerifierPermission)
      .set("HASTA", kLastVerifierPermission)
      .execute(tr);
}

}  // namespace

// Answers 0 whether or not any permission was removed.
std::int32_t TMetodosZB::VDEliminaPermisos(std::int32_t UsuarioID) {
  return rollbackOnError(fdTrans, [&] {
    Conectar();
    beginFresh();
    removeVerifierPermissions(fdConexion, fdTrans, UsuarioID);
    Desconectar();
    return kDone;
  });
}

std::int32_t TMetodosZB::VDEliminaUsuario(std::int32_t UsuarioID) {
  // Not wrapped in rollbackOnError: every std::exception becomes 500 instead of reaching the
  // caller.
  try {
    Conectar();
    beginFresh();
    removeVerifierPermissions(fdConexion, fdTrans, UsuarioID);
    db::Statement resto = fdConexion.prepare(
        fdTrans, "SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID");
    // COUNT(*) comes back as the statement's first returned value. A user who still holds another
    // permission, such as 807915, is kept and 101 is returned.
    resto.set("ID", std::int64_t{UsuarioID}).execute(fdTrans);
    std::int32_t result = kUserKept;
    // With no permissions left (null read as 0), the user row is deleted and 100 is returned.
    if (integerOf(resto.returned().at(0)).value_or(0) == 0) {
      db::Statement del =
          fdConexion.prepare(fdTrans, "DELETE FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO_ID = :ID");
      del.set("ID", std::int64_t{UsuarioID}).execute(fdTrans);
      result = kUserRemoved;
    }
    Desconectar();
    return result;
  } catch (const std::exception&) {
    // Answered without a log line, like the handheld expects; nothing half done is kept.
    fdTrans.rollbackQuietly();
    return kUserFailure;
  }
}

}  // namespace zb
