// Goods receiving: the family's schema, the receipts and their lines, codes and status, the
// verification of a receipt on a handheld (holder, incidents, verified units, the closing
// semaphore) and its closing into ERP documents, and the family's users and stations.

#include <functional>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/text.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/metodos/inventario_comun.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"

namespace zb {

using inventario::entero;
using inventario::filasVivas;
using inventario::InsercionPorBloques;

namespace {

// Codes of the family's integer answers.
constexpr std::int32_t kVerificadosGuardados = 100;
constexpr std::int32_t kFallo = 400;
constexpr std::int32_t kFalloAlEscribir = 500;
// RM_SemaforoCierre: the closing is taken, and a kind no document exists for.
constexpr std::int32_t kCierreOcupado = 500;
constexpr std::int32_t kTipoDesconocido = 401;

// The receiving application's permission numbers, and those the administrator is given.
constexpr std::int64_t kPrimerPermiso = 1100;
constexpr std::int64_t kUltimoPermisoInicial = 1111;

constexpr int kIntentosPorConflicto = 100;

constexpr std::string_view kAplicar =
    "SELECT * FROM ZEBRIK_RM_APLICAR_DOCTO(:RECEPCION, :PROVEEDOR, :CONDICION, :ALMACEN, "
    ":DESTINO, :FECHA, :DESCRIPCION, :DESCUENTO)";
constexpr std::string_view kSemaforo =
    "UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = :VALOR WHERE CONFIGURACION = 'CERRAR_DOCTO'";

// A caught failure: the call's uncommitted work goes at once (what it committed stays) and
// its error line is written.
void abandonar(TMetodosZB& m, std::string_view metodo, const std::exception& e,
               std::string_view sufijo = {}) {
  m.fdTrans.rollbackQuietly();
  m.fdTransOnLine.rollbackQuietly();
  log(errorLineWithClass(metodo, e) + std::string(sufijo));
}

std::string texto(const Value& v) {
  return std::string(trim(valueToText(v)));
}

// The first value of a one-row result; null when there is no row.
Value primerValor(db::Statement& s, db::Transaction& tr) {
  s.execute(tr);
  return s.returned().empty() ? Value{} : s.returned().at(0);
}

// The parameters of the document-application procedure.
struct Aplicacion {
  Value recepcion, proveedor, condicion, almacen, destino, fecha, descripcion, descuento;
};

// The date part of a handheld's date-time value.
Value soloFecha(const Value& v) {
  if (const auto* ts = std::get_if<Timestamp>(&v)) return ts->date;
  return v;
}

// Today on the database server, the date the receiving application's documents take.
Value fechaDelServidor(TMetodosZB& m) {
  db::Statement q = m.fdConexion.prepare(m.fdTrans, "SELECT CURRENT_DATE FROM RDB$DATABASE");
  return primerValor(q, m.fdTrans);
}

// Runs `fn` in fdTrans. The family's shared rows (the closing semaphore, the folio counters)
// are written by every handheld: the later of two writers meets an update conflict, and its
// work is rolled back and done again.
template <class Fn>
auto reintentando(TMetodosZB& m, Fn&& fn) -> decltype(fn()) {
  for (int intento = 0;; ++intento) {
    try {
      return fn();
    } catch (const db::Error& e) {
      if (!db::isWriteConflict(e) || intento >= kIntentosPorConflicto) throw;
      m.fdTrans.rollback();
      m.fdTrans = m.fdConexion.begin();
    }
  }
}

void semaforo(TMetodosZB& m, const std::string& valor) {
  db::Statement s = m.fdConexion.prepare(m.fdTrans, kSemaforo);
  s.set("VALOR", valor).execute(m.fdTrans);
}

// Runs the document-application procedure in fdTrans and fetches all its rows (the receipt
// is closed only when the fetch reaches the end); `antes` runs first in the same
// transaction. The procedure locks its folio counter before anything else, so two receipts
// closed at the same moment take their folios one after the other.
DataSet aplicarDocumento(TMetodosZB& m, const Aplicacion& a,
                         const std::function<void()>& antes = {}) {
  return reintentando(m, [&] {
    if (antes) antes();
    db::Statement q = m.fdConexion.prepare(m.fdTrans, kAplicar);
    q.set("RECEPCION", a.recepcion)
        .set("PROVEEDOR", a.proveedor)
        .set("CONDICION", a.condicion)
        .set("ALMACEN", a.almacen)
        .set("DESTINO", a.destino)
        .set("FECHA", a.fecha)
        .set("DESCRIPCION", a.descripcion)
        .set("DESCUENTO", a.descuento);
    return q.query(m.fdTrans, "fdVarias");
  });
}

}  // namespace

std::int32_t TMetodosZB::RM_ValidaMetadatos() {
  return validarMetadatos(
      GrupoMetadatos{.metodo = "RM_ValidaMetadatos",
                     .marcador = "ZEBRIK_RM_DOCTO",
                     .precondicion = "ZEBRIK_RECEPCION_CONFIG",
                     .sinPrecondicion = "Requiere Metadatos de Zebrik Recepción.",
                     .scripts = {sql::script("recepcion.sql")}});
}

std::optional<DataSetList> TMetodosZB::RM_GetListaRecepciones() {
  log("RM_GetListaRecepciones");
  try {
    Conectar();
    beginFresh();
    // Each file column from the receipt's first file.
    auto archivo = [](std::string_view columna, std::string_view alias) {
      return "(SELECT FIRST 1 A." + std::string(columna) +
             " FROM ZEBRIK_RECEPCION_INFO_ARCHIVO A WHERE A.RECEPCION_ID = R.RECEPCION_ID "
             "ORDER BY A.ARCHIVO_ID) AS " +
             std::string(alias);
    };
    db::Statement q = fdConexion.prepare(
        fdTrans, "SELECT R.RECEPCION_ID, R.REFERENCIA, R.FECHA_HORA_CREACION, " +
                     archivo("PROVEEDOR", "NOM_PROVEEDOR") + ", " + archivo("FOLIO", "FOLIO_DOC") +
                     ", " + archivo("ORDEN_COMPRA", "ORDEN_COMPRA") + ", " +
                     archivo("NOMBRE_ARCHIVO", "NOM_ARCHIVOS") +
                     ", CAST( NULL AS BLOB) IMAGEN FROM ZEBRIK_RECEPCION R WHERE R.ESTATUS = 'P' "
                     "ORDER BY R.RECEPCION_ID");
    DataSet rows = q.query(fdTrans, "fdVarias");
    log("RM_GetListaRecepciones\t" + std::to_string(rows.rowCount()));
    Desconectar();
    return DataSetList{std::move(rows)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GetListaRecepciones", e);
    return std::nullopt;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GetDetalleRecepcion(std::int32_t RecepcionID,
                                                              const std::string& IDDispositivo,
                                                              const std::string& SoloLectura) {
  log("RM_GetDetalleRecepcion\t" + std::to_string(RecepcionID));
  try {
    Conectar();
    beginFresh();
    db::Statement q = fdConexion.prepare(
        fdTrans,
        "SELECT * FROM ZEBRIK_RM_GETDOCTO_DET(:RECEPCION_ID, :IDDISPOSITIVO, :SOLO_LECTURA)");
    q.set("RECEPCION_ID", std::int64_t{RecepcionID})
        .set("IDDISPOSITIVO", IDDispositivo)
        .set("SOLO_LECTURA", SoloLectura == "S");
    DataSet rows = q.query(fdTrans, "fdRMGetDoctoDet");
    // Keeps the verification record the procedure made for a working open.
    fdTrans.commit();
    Desconectar();
    return DataSetList{std::move(rows)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GetDetalleRecepcion", e);
    return std::nullopt;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GetDetalleClave(std::int32_t RecepcionID) {
  log("RM_GetDetalleClave:\t" + std::to_string(RecepcionID));
  try {
    Conectar();
    beginFresh();
    db::Statement q =
        fdConexion.prepare(fdTrans, "SELECT * FROM ZEBRIK_RM_GETDOCTO_DET_CLV(:RECEPCION_ID)");
    q.set("RECEPCION_ID", std::int64_t{RecepcionID});
    DataSet rows = q.query(fdTrans, "fdVarias");
    log("RM_GetDetalleClave:" + std::to_string(rows.rowCount()));
    Desconectar();
    return DataSetList{std::move(rows)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GetDetalleClave", e);
    return std::nullopt;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GetClaveArticulo(const std::string& Clave) {
  log("RM_GetClaveArticulo:\t" + Clave);
  try {
    Conectar();
    beginFresh();
    db::Statement q = fdConexion.prepare(
        fdTrans,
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
        "WHERE C.CLAVE_ARTICULO = :C_CLAVE ORDER BY C.CLAVE_ARTICULO_ID");
    q.set("C_CLAVE", Clave);
    DataSet rows = q.query(fdTrans, "fdVarias");
    log("RM_GetClaveArticulo:" + std::to_string(rows.rowCount()));
    Desconectar();
    return DataSetList{std::move(rows)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GetClaveArticulo", e);
    return std::nullopt;
  }
}

std::string TMetodosZB::RM_SetCreaRecepcion(const DataSetList& Registros) {
  std::string paso;  // the last finished step, for the error line
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = filasVivas(in);
    log("RM_SetCreaRecepcion\t" + std::to_string(filas.size()));
    if (filas.empty()) throw std::invalid_argument("La captura no trae renglones.");
    const Row& primera = *filas.front();
    const Row& ultima = *filas.back();
    const std::size_t cArticulo = in.columnIndex("ARTICULO_ID");
    const std::size_t cUnidades = in.columnIndex("UNIDADES");
    const std::size_t cCosto = in.columnIndex("COSTO_UNITARIO");
    const std::size_t cDescuento = in.columnIndex("PCTJE_DSCTO");

    const std::int64_t recepcion = db::nextValue(fdConexion, fdTrans, "ZB_RECEPCION_ID");
    db::Statement cabecera = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RECEPCION (RECEPCION_ID, USUARIO_CREADOR, FECHA_HORA_CREACION, "
        "ESTATUS, REFERENCIA, FECHA_HORA_CIERRE, MESA_RECEPCION_ID) VALUES (:ID, :USUARIO, 'NOW', "
        "'E', 'CAPTURA DESDE APP RECEPCION', 'NOW', :MESA)");
    cabecera.set("ID", recepcion)
        .set("USUARIO", in.value(primera, "USUARIO"))
        .set("MESA", in.value(primera, "TERMINAL_ID"));
    cabecera.execute(fdTrans);
    paso = "1";

    const std::int64_t archivo = db::nextValue(fdConexion, fdTrans, "ZB_RECEPCION_ID");
    const std::string orden = valueToText(in.value(primera, "ORDEN_COMPRA"));
    db::Statement info = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RECEPCION_INFO_ARCHIVO (ARCHIVO_ID, RECEPCION_ID, NOMBRE_ARCHIVO, "
        "FOLIO, ORDEN_COMPRA, FECHA, PROVEEDOR, FOLIO_GEN, TIPO) VALUES (:ID, :RECEPCION, "
        "'AppRecepcion', :FOLIO, :ORDEN, CURRENT_DATE, :PROVEEDOR, NULL, NULL)");
    info.set("ID", archivo)
        .set("RECEPCION", recepcion)
        .set("FOLIO", FormateaFolio(valueToText(in.value(primera, "FACTURA"))))
        // Without a purchase order the text "null" is stored, as the receiving application reads
        // it.
        .set("ORDEN", orden.empty() ? std::string("null") : FormateaFolio(orden))
        .set("PROVEEDOR", in.value(primera, "PROVEEDOR"));
    info.execute(fdTrans);
    paso = "2";
    beginFresh();
    paso = "3";

    db::Statement linea = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RECEPCION_DET (RECEPCION_DET_ID, RECEPCION_ID, ARTICULO_ID, CANTIDAD, "
        "COSTO, DSCTO, ARCHIVO_ID, UNIDADES_VERF) VALUES (-1, :RECEPCION, :ARTICULO, :CANTIDAD, "
        ":COSTO, :DSCTO, :ARCHIVO, 0)");
    for (const Row* r : filas) {
      linea.set("RECEPCION", recepcion)
          .set("ARTICULO", r->values[cArticulo])
          .set("CANTIDAD", r->values[cUnidades])
          .set("COSTO", r->values[cCosto])
          .set("DSCTO", r->values[cDescuento])
          .set("ARCHIVO", archivo);
      linea.execute(fdTrans);
    }
    paso = "4";
    beginFresh();

    db::Statement docto = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RM_DOCTO (RECEPCION_ID, IDDISPOSITIVO, FOLIO, NOMBRE_ARCHIVO, "
        "FECHA_HORA_CREACION, ESTATUS, REFERENCIA) VALUES (:ID, :DISPOSITIVO, :FOLIO, "
        "'AppRecepcion', CURRENT_DATE, 'E', 'AppRecepcion')");
    docto.set("ID", recepcion)
        .set("DISPOSITIVO", in.value(ultima, "IDDISPOSITIVO"))
        .set("FOLIO", in.value(ultima, "FACTURA"));
    docto.execute(fdTrans);
    paso = "5";
    // The captured units count as verified.
    db::Statement verificados = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RM_VERIFICADOS (VERIFICADO_ID, RECEPCION_ID, ARTICULO_ID, "
        "UNIDAD_VERIFICADA) SELECT -1, RECEPCION_ID, ARTICULO_ID, CANTIDAD "
        "FROM ZEBRIK_RECEPCION_DET WHERE RECEPCION_ID = :RECEPCION");
    verificados.set("RECEPCION", recepcion).execute(fdTrans);
    paso = "6";
    beginFresh();

    // One row per article: the application reads exactly one, so an article captured on
    // two lines is summed here instead of failing there.
    db::Statement consolidados = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ZEBRIK_RM_VERIF_COMP (VERIFICADO_ID, RECEPCION_ID, ARTICULO_ID, "
        "UNIDAD_VERIFICADA, UNIDAD_ASIG_DOC) SELECT -1, RECEPCION_ID, ARTICULO_ID, SUM(CANTIDAD), "
        "0 "
        "FROM ZEBRIK_RECEPCION_DET WHERE RECEPCION_ID = :RECEPCION GROUP BY RECEPCION_ID, "
        "ARTICULO_ID");
    consolidados.set("RECEPCION", recepcion).execute(fdTrans);
    paso = "7";
    beginFresh();

    const Aplicacion a{.recepcion = recepcion,
                       .proveedor = in.value(ultima, "PROVEEDOR_ID"),
                       .condicion = in.value(ultima, "ConPagoID"),
                       .almacen = in.value(ultima, "AlmacenIdOrg"),
                       .destino = in.value(ultima, "AlmacenIdDestino"),
                       .fecha = fechaDelServidor(*this),
                       .descripcion = in.value(ultima, "Descripcion"),
                       .descuento = in.value(ultima, "Dscto")};
    bool primeraVez = true;
    const DataSet documentos = aplicarDocumento(*this, a, [&] {
      // The semaphore is released without looking at it, with the application's commit.
      semaforo(*this, "NO");
      if (primeraVez) {
        paso = "8";
        log("RM_SetCreaRecepcion\t" + std::to_string(recepcion));
        log("RM_SetCreaRecepcion\tOrigen\t" + valueToText(a.almacen));
        log("RM_SetCreaRecepcion\tDestino\t" + valueToText(a.destino));
        primeraVez = false;
      }
    });
    paso = "9";
    std::string folio;
    if (documentos.rowCount() > 0)
      folio = valueToText(documentos.value(documentos.rows().front(), "FOLIO"));
    log("RM_SetCreaRecepcion\tDocumentos: " + folio);
    fdTrans.commit();
    Desconectar();
    return folio;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_SetCreaRecepcion", e, " Paso: " + paso);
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
    const bool conRegistro = !verificacion.returned().empty();
    std::int32_t codigo = 0;
    if (Estatus == "GET") {
      if (conRegistro) {
        const std::string e = texto(verificacion.returned().at(0));
        codigo = e == "P" ? 103 : e == "T" ? 104 : 105;
      } else {
        db::Statement recepcion = fdConexion.prepare(
            fdTrans, "SELECT ESTATUS FROM ZEBRIK_RECEPCION WHERE RECEPCION_ID = :ID");
        recepcion.set("ID", std::int64_t{IdRecepcion}).execute(fdTrans);
        if (recepcion.returned().empty()) {
          codigo = 501;
        } else {
          const std::string e = texto(recepcion.returned().at(0));
          codigo = e == "P" ? 100 : e == "T" ? 101 : 102;
        }
      }
    } else if (!conRegistro) {
      codigo = 500;
    } else {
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
      fdTrans.commit();
      codigo = 200;
    }
    Desconectar();
    return codigo;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GetSetEstatusDocto", e);
    return 0;
  }
}

std::int32_t TMetodosZB::RM_SetIncidenciaDocto(const DataSetList& Registros) {
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = filasVivas(in);
    log("RM_SetIncidenciaDocto\t" + std::to_string(filas.size()));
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
      for (std::size_t i = 0; i < columnas.size(); ++i) ins.set(campos[i], r->values[columnas[i]]);
      ins.execute(fdTrans);
    }
    fdTrans.commit();
    Desconectar();
    return 0;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_SetIncidenciaDocto", e);
    return kFallo;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GetDetalleIncide(const std::string& Folio,
                                                           const std::string& Tipo) {
  log("RM_GetDetalleIncide\t" + Folio + "\t" + Tipo);
  try {
    Conectar();
    beginFresh();
    db::Statement q = fdConexion.prepare(fdTrans,
                                         "SELECT E.*, CAST( NULL AS BLOB) IMAGEN "
                                         "FROM ZEBRIK_RM_GETDOCTO_ESTATUS(:FOLIO, :TIPO) E");
    q.set("FOLIO", Folio).set("TIPO", Tipo);
    DataSet rows = q.query(fdTrans, "fdVarias");
    Desconectar();
    return DataSetList{std::move(rows)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GetDetalleIncide", e);
    return std::nullopt;
  }
}

std::int32_t TMetodosZB::RM_InsertaVerificados(const DataSetList& Registros) {
  try {
    Conectar();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = filasVivas(in);
    log("RM_InsertaVerificados\t" + std::to_string(filas.size()));
    const std::size_t cRecepcion = in.columnIndex("RECEPCION_ID");
    const std::size_t cArticulo = in.columnIndex("ARTICULO_ID");
    const std::size_t cUnidad = in.columnIndex("UNIDAD_VERIFICADA");
    // The earlier upload is replaced in the same transaction as the new one is written, so
    // a failed upload leaves it in place.
    beginFresh();
    reintentando(*this, [&] {
      if (!filas.empty()) {
        db::Statement borra = fdConexion.prepare(
            fdTrans, "DELETE FROM ZEBRIK_RM_VERIFICADOS WHERE RECEPCION_ID = :RECEPCION");
        borra.set("RECEPCION", filas.front()->values[cRecepcion]).execute(fdTrans);
      }
      InsercionPorBloques ins(fdConexion, fdTrans, "ZEBRIK_RM_VERIFICADOS",
                              {"RECEPCION_ID", "ARTICULO_ID", "UNIDAD_VERIFICADA"},
                              "INSERT INTO ZEBRIK_RM_VERIFICADOS (VERIFICADO_ID, RECEPCION_ID, "
                              "ARTICULO_ID, UNIDAD_VERIFICADA) VALUES (-1, $0, $1, $2)");
      for (const Row* r : filas)
        ins.agregar({r->values[cRecepcion], r->values[cArticulo], r->values[cUnidad]});
      ins.terminar();
      semaforo(*this, "SI");
    });
    fdTrans.commit();
    Desconectar();
    return kVerificadosGuardados;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_InsertaVerificados", e);
    return kFalloAlEscribir;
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
    fdTransOnLine = fdConexion.begin();
    auto ajuste = [&](std::string_view clave) {
      db::Statement q = fdConexion.prepare(
          fdTransOnLine, "SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = :C");
      q.set("C", std::string(clave));
      return valueToText(primerValor(q, fdTransOnLine));
    };
    if (ajuste("CERRAR_DOCTO") != "NO") {
      log("RM_SemaforoCierre\t500\tEl proceso de cierre esta siendo utilizado.");
      return kCierreOcupado;
    }
    std::string tipo(trim(ajuste("DOCUMENTO_GEN")));
    if (tipo != "TR") {
      log("RM_SemaforoCierre\tGenera documento.\t" + tipo);
    } else {
      db::Statement q = fdConexion.prepare(
          fdTransOnLine,
          "SELECT M.DOCUMENTO_GEN FROM ZEBRIK_RECEPCION R LEFT JOIN ZEBRIK_RECEPCION_MESAS M "
          "ON M.MESA_RECEPCION_ID = R.MESA_RECEPCION_ID WHERE R.RECEPCION_ID = :ID");
      q.set("ID", std::int64_t{RecepcionID}).execute(fdTransOnLine);
      if (q.returned().empty()) {
        log("RM_SemaforoCierre\t" + id + "\t" +
            "No se encontro registro del IdRecepcion para el tipo de documento a generar.");
        return kFallo;
      }
      tipo = texto(q.returned().at(0));
      log("RM_SemaforoCierre\t" + tipo + "\t" +
          "Generará documento conforme a la configuración de la estación.");
    }
    if (tipo == "IN") return 101;
    if (tipo == "TS") return 102;
    if (tipo == "CM") return 103;
    if (tipo == "RM") return 104;
    return kTipoDesconocido;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_SemaforoCierre", e);
    return kFallo;
  }
}

std::optional<DataSetList> TMetodosZB::RM_GeneraDocumento(const DataSetList& Registros) {
  auto liberaSemaforo = [this] {
    beginFresh();
    reintentando(*this, [this] { semaforo(*this, "NO"); });
    fdTrans.commit();
  };
  try {
    Conectar();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = filasVivas(in);
    if (filas.empty()) throw std::out_of_range("No hay parámetros para generar el documento.");
    const Row& p = *filas.front();
    log("RM_GeneraDocumento\t" + valueToText(in.value(p, "RecepcionID")));
    liberaSemaforo();
    beginFresh();
    const DataSet documentos =
        aplicarDocumento(*this, Aplicacion{.recepcion = in.value(p, "RecepcionID"),
                                           .proveedor = in.value(p, "ProveedorID"),
                                           .condicion = in.value(p, "ConPagoID"),
                                           .almacen = in.value(p, "AlmacenIdOrg"),
                                           .destino = in.value(p, "AlmacenIdDestino"),
                                           .fecha = soloFecha(in.value(p, "Fecha")),
                                           .descripcion = in.value(p, "Descripcion"),
                                           .descuento = in.value(p, "Dscto")});
    log("RM_GeneraDocumento\tDocumentos: " + std::to_string(documentos.rowCount()));
    fdTrans.commit();
    Desconectar();
    return DataSetList{documentos};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_GeneraDocumento", e);
    // A failed generation leaves the closing free for the next try.
    try {
      liberaSemaforo();
      Desconectar();
    } catch (const std::exception& again) {
      abandonar(*this, "RM_GeneraDocumento", again);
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
    borra.set("ID", std::int64_t{RecepcionID}).execute(fdTrans);
    fdTrans.commit();
    Desconectar();
    log("RM_CancelarVerificacion\tDispositivo: " + IDDispositivo + "\tRecepción: " + id);
    return 0;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_CancelarVerificacion", e);
    return kFallo;
  }
}

// ---- Users and stations

namespace {

// The administrator's user id, created with the initial password digest when missing.
std::int64_t administrador(TMetodosZB& m, std::string_view metodo) {
  db::Statement busca = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT FIRST 1 USUARIO_ID FROM ZEBRIK_SRVAPP_USUARIOS WHERE UPPER(USUARIO) = 'SYSDBA' "
      "ORDER BY USUARIO_ID");
  const Value id = primerValor(busca, m.fdTrans);
  if (!isNull(id)) return std::get<std::int64_t>(id);
  log(std::string(metodo) + "\tSe creo usuario SYSDBA");
  db::Statement crea =
      m.fdConexion.prepare(m.fdTrans,
                           "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) "
                           "VALUES (-1, 'SYSDBA', :PASS) RETURNING USUARIO_ID");
  crea.set("PASS", currentSettings().PassSYSDBA).execute(m.fdTrans);
  const std::int64_t nuevo = std::get<std::int64_t>(crea.returned("USUARIO_ID"));
  m.beginFresh();
  return nuevo;
}

bool tienePermisosRecepcion(TMetodosZB& m, std::int64_t usuario) {
  db::Statement q =
      m.fdConexion.prepare(m.fdTrans,
                           "SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID "
                           "AND PERMISO_ID BETWEEN 1100 AND 1150");
  q.set("ID", usuario);
  return std::get<std::int64_t>(primerValor(q, m.fdTrans)) > 0;
}

void otorgaPermisosIniciales(TMetodosZB& m, std::int64_t usuario) {
  db::Statement ins = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
      "VALUES (-1, :USUARIO, :PERMISO)");
  for (std::int64_t p = kPrimerPermiso; p <= kUltimoPermisoInicial; ++p)
    ins.set("USUARIO", usuario).set("PERMISO", p).execute(m.fdTrans);
}

DataSet usuariosRecepcion(TMetodosZB& m) {
  db::Statement q = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT U.USUARIO_ID, U.USUARIO, CAST( NULL AS BLOB) IMAGEN FROM ZEBRIK_SRVAPP_USUARIOS U "
      "WHERE EXISTS (SELECT 1 FROM ZEBRIK_SRVAPP_PERMISOS P WHERE P.USUARIO_ID = U.USUARIO_ID "
      "AND P.PERMISO_ID BETWEEN 1100 AND 1150) ORDER BY U.USUARIO, U.USUARIO_ID");
  return q.query(m.fdTrans, "fdVarias");
}

void borraPermisosRecepcion(TMetodosZB& m, std::int32_t usuario) {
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
    const DataSet encontrados = q.query(fdTrans);
    // The database's equality ignores trailing blanks; a login compares the texts exactly.
    DataSet permisos("fdVarias");
    permisos.addColumn(encontrados.columns().at(0));
    for (const Row& r : encontrados.rows())
      if (valueToText(r.values[1]) == UsuarioLogueado && valueToText(r.values[2]) == PassLogueado)
        permisos.appendRow().values = {r.values[0]};
    if (permisos.rowCount() == 0) {
      // A failed login makes sure someone can administer the application.
      const std::int64_t admin = administrador(*this, "RM_Autenticacion");
      if (!tienePermisosRecepcion(*this, admin)) otorgaPermisosIniciales(*this, admin);
    }
    log("RM_Autenticacion\tUsuario: " + UsuarioLogueado +
        "\tPermisos: " + std::to_string(permisos.rowCount()));
    Desconectar();
    return DataSetList{std::move(permisos)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_Autenticacion", e);
    return std::nullopt;
  }
}

std::optional<DataSetList> TMetodosZB::RM_Usuarios() {
  log("RM_Usuarios");
  try {
    Conectar();
    beginFresh();
    DataSet usuarios = usuariosRecepcion(*this);
    if (usuarios.rowCount() == 0) {
      const std::int64_t admin = administrador(*this, "RM_Usuarios");
      otorgaPermisosIniciales(*this, admin);
      beginFresh();
      log("RM_Usuarios\tSe cargaron permisos para RM a usuario SYSDBA");
      usuarios = usuariosRecepcion(*this);
    }
    Desconectar();
    return DataSetList{std::move(usuarios)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_Usuarios", e);
    return std::nullopt;
  }
}

std::int32_t TMetodosZB::RM_EliminaPermisos(std::int32_t UsuarioID) {
  log("RM_EliminaPermisos\t" + std::to_string(UsuarioID));
  try {
    Conectar();
    beginFresh();
    borraPermisosRecepcion(*this, UsuarioID);
    fdTrans.commit();
    Desconectar();
    return 0;
  } catch (const std::exception& e) {
    // A failure is reported as its sibling reports it, not as success.
    abandonar(*this, "RM_EliminaPermisos", e);
    return kFalloAlEscribir;
  }
}

std::int32_t TMetodosZB::RM_EliminaUsuario(std::int32_t UsuarioID) {
  log("RM_EliminaUsuario\t" + std::to_string(UsuarioID));
  try {
    Conectar();
    beginFresh();
    borraPermisosRecepcion(*this, UsuarioID);
    db::Statement quedan = fdConexion.prepare(
        fdTrans, "SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = :ID");
    quedan.set("ID", std::int64_t{UsuarioID});
    std::int32_t codigo = 101;  // still a user of another handheld application
    if (std::get<std::int64_t>(primerValor(quedan, fdTrans)) == 0) {
      db::Statement borra =
          fdConexion.prepare(fdTrans, "DELETE FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO_ID = :ID");
      borra.set("ID", std::int64_t{UsuarioID}).execute(fdTrans);
      codigo = 100;
    }
    fdTrans.commit();
    Desconectar();
    return codigo;
  } catch (const std::exception& e) {
    abandonar(*this, "RM_EliminaUsuario", e);
    return kFalloAlEscribir;
  }
}

std::optional<DataSetList> TMetodosZB::RM_Terminales() {
  log("RM_Terminales");
  try {
    Conectar();
    beginFresh();
    db::Statement q = fdConexion.prepare(
        fdTrans,
        "SELECT M.NOMBRE, M.MESA_RECEPCION_ID, M.ESTATUS, M.DOCUMENTO_GEN, C.NOMBRE AS CONCEPTO, "
        "C.CONCEPTO_IN_ID AS CONCEPTO_IN_ID, M.SERIE, M.CONSECUTIVO "
        "FROM ZEBRIK_RECEPCION_MESAS M LEFT JOIN CONCEPTOS_IN C ON C.NOMBRE = M.CONCEPTO_IN "
        "ORDER BY M.NOMBRE, M.MESA_RECEPCION_ID");
    DataSet rows = q.query(fdTrans, "fdVarias");
    Desconectar();
    return DataSetList{std::move(rows)};
  } catch (const std::exception& e) {
    abandonar(*this, "RM_Terminales", e);
    return std::nullopt;
  }
}

}  // namespace zb
