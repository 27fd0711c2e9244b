// Locations and stock levels: the ERP's per-warehouse article levels, written and read from
// the handheld, and stock look-ups through the ERP's and the route product's procedures.

#include <stdexcept>

#include "common/activity_log.h"
#include "common/text.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"

namespace zb {

namespace {

// The received data set sent back as it came, under the name of the table that held it.
DataSetList eco(const DataSet& in) {
  // A whole copy of the received set, dead rows included, so the reply does not depend on which
  // rows were written. InsertaLocalizaciones and NivelesInventario both reply under this same
  // name.
  DataSet out = in;
  out.setName("fdMemLocalizaciones");
  return {std::move(out)};
}

}  // namespace

// For each live row it looks up the level of that article and warehouse. When a level is found,
// only its location is changed; otherwise a level is inserted with zero maximum, reorder point and
// minimum and a null ULTIMA_VPD. Conectar and beginFresh run before the try, so an exception there
// leaves without the rollback below.
DataSetList TMetodosZB::InsertaLocalizaciones(const DataSetList& Registros) {
  Conectar();
  beginFresh();
  try {
    const DataSet& in = firstDataSet(Registros);
    log("InsertaLocalizacion\tIniciar");
    db::Statement busca =
        fdConexion.prepare(fdTrans,
                           "SELECT NIVEL_ART_ID, LOCALIZACION FROM NIVELES_ARTICULOS "
                           "WHERE ARTICULO_ID = :ARTICULO AND ALMACEN_ID = :ALMACEN");
    db::Statement cambia = fdConexion.prepare(
        fdTrans,
        "UPDATE NIVELES_ARTICULOS SET LOCALIZACION = :LOCALIZACION WHERE NIVEL_ART_ID = :ID");
    db::Statement crea = fdConexion.prepare(
        fdTrans,
        "INSERT INTO NIVELES_ARTICULOS (NIVEL_ART_ID, ARTICULO_ID, ALMACEN_ID, LOCALIZACION, "
        "INVENTARIO_MAXIMO, PUNTO_REORDEN, INVENTARIO_MINIMO, ULTIMA_VPD) "
        "VALUES (-1, :ARTICULO, :ALMACEN, :LOCALIZACION, 0, 0, 0, NULL)");
    for (const Row* r : liveRows(in)) {
      const Value& articulo = in.value(*r, "ARTICULO_ID");
      const Value& almacen = in.value(*r, "ALMACEN_ID");
      // An empty location is stored as an empty text here.
      const std::string localizacion = valueToText(in.value(*r, "LOCALIZACION"));
      log("InsertaLocalizacion, Valida Articulo_id:" + valueToText(articulo) +
          "AlmacenId: " + valueToText(almacen));
      // The same prepared lookup is run again for each row with new parameters. returned() then
      // holds the found row: position 0 is its id and position 1 its previous location.
      busca.set("ARTICULO", articulo).set("ALMACEN", almacen).execute(fdTrans);
      if (!busca.returned().empty()) {
        log("InsertaLocalizacion, LOCALIZADO INICIA ACTUALIZACION DE NIVEL");
        log("InsertaLocalizacion, LocalizacionAnt:" + valueToText(busca.returned().at(1)) +
            ", Nueva:" + localizacion + ", ARTICULO_ID:" + valueToText(articulo) +
            ", ALMACEN_ID:" + valueToText(almacen));
        // The update is keyed by the id from the lookup, so only that level row changes and its
        // three levels stay as they were.
        cambia.set("LOCALIZACION", localizacion).set("ID", busca.returned().at(0));
        cambia.execute(fdTrans);
      } else {
        log("InsertaLocalizacion, NO LOCALIZADO INICIA INSERCION DE NIVEL.");
        log("InsertaLocalizacion, Localizacion:" + localizacion +
            ", ARTICULO_ID:" + valueToText(articulo) + ", ALMACEN_ID:" + valueToText(almacen));
        // The inserted level takes zeros for its three levels, set in the statement's text.
        crea.set("ARTICULO", articulo).set("ALMACEN", almacen).set("LOCALIZACION", localizacion);
        crea.execute(fdTrans);
        log("InsertaLocalizacion, GUARDADO CORRECTAMENTE");
      }
    }
    log("InsertaLocalizacion\tTermina");
    // A single commit after every row, so the reply is built only once all rows are stored.
    fdTrans.commit();
    Desconectar();
    return eco(in);
  } catch (...) {
    // None of the call's rows stays, also not those written before the failing one.
    fdTrans.rollbackQuietly();
    // Rethrown to the caller, unlike the methods that log and return a result code.
    throw;
  }
}

// The same lookup-then-update-or-insert as InsertaLocalizaciones, but it writes the location
// together with maximum, reorder point and minimum, in both branches.
DataSetList TMetodosZB::NivelesInventario(const DataSetList& Registros) {
  Conectar();
  beginFresh();
  try {
    const DataSet& in = firstDataSet(Registros);
    db::Statement busca =
        fdConexion.prepare(fdTrans,
                           "SELECT NIVEL_ART_ID FROM NIVELES_ARTICULOS "
                           "WHERE ARTICULO_ID = :ARTICULO AND ALMACEN_ID = :ALMACEN");
    db::Statement cambia = fdConexion.prepare(
        fdTrans,
        "UPDATE NIVELES_ARTICULOS SET LOCALIZACION = :LOCALIZACION, INVENTARIO_MAXIMO = :MAXIMO, "
        "PUNTO_REORDEN = :REORDEN, INVENTARIO_MINIMO = :MINIMO WHERE NIVEL_ART_ID = :ID");
    db::Statement crea = fdConexion.prepare(
        fdTrans,
        "INSERT INTO NIVELES_ARTICULOS (NIVEL_ART_ID, ARTICULO_ID, ALMACEN_ID, LOCALIZACION, "
        "INVENTARIO_MAXIMO, PUNTO_REORDEN, INVENTARIO_MINIMO) "
        "VALUES (-1, :ARTICULO, :ALMACEN, :LOCALIZACION, :MAXIMO, :REORDEN, :MINIMO)");
    for (const Row* r : liveRows(in)) {
      const Value& articulo = in.value(*r, "ARTICULO_ID");
      const Value& almacen = in.value(*r, "ALMACEN_ID");
      const std::string localizacion = valueToText(in.value(*r, "LOCALIZACION"));
      // Here an empty location is stored as null.
      const Value locValor = localizacion.empty() ? Value{} : Value{localizacion};
      // The levels are checked where they are taken, after the row's lines so far.
      auto nivel = [&](std::string_view campo) -> const Value& {
        const Value& v = in.value(*r, campo);
        if (isNull(v) ||
            (std::holds_alternative<std::string>(v) && trim(std::get<std::string>(v)).empty()))
          throw std::invalid_argument("'' is not a valid floating point value for field '" +
                                      std::string(campo) + "'");
        return v;
      };
      log("InsertaNivelesInventario\tValida Articulo_id:" + valueToText(articulo) +
          "\tAlmacenId: " + valueToText(almacen));
      busca.set("ARTICULO", articulo).set("ALMACEN", almacen).execute(fdTrans);
      if (!busca.returned().empty()) {
        log("InsertaNivelesInventario\t NIVELES INICIA ACTUALIZACION DE NIVEL");
        // Each set call finishes before the next level is checked, so the first invalid level
        // stops the row before its ARTICULO_ID line is logged and before the update runs.
        cambia.set("LOCALIZACION", locValor)
            .set("MAXIMO", nivel("INVENTARIO_MAXIMO"))
            .set("REORDEN", nivel("PUNTO_REORDEN"))
            .set("MINIMO", nivel("INVENTARIO_MINIMO"))
            .set("ID", busca.returned().at(0));
        log("InsertaNivelesInventario\tARTICULO_ID:" + valueToText(articulo) +
            "\tALMACEN_ID:" + valueToText(almacen));
        cambia.execute(fdTrans);
      } else {
        // On the insert path, the location line is logged before the levels are checked, so a
        // failing row still leaves this line in the log.
        log("InsertaNivelesInventario\tLocalizacion:" + localizacion +
            "\tARTICULO_ID:" + valueToText(articulo) + "\tALMACEN_ID:" + valueToText(almacen));
        crea.set("ARTICULO", articulo)
            .set("ALMACEN", almacen)
            .set("LOCALIZACION", locValor)
            .set("MAXIMO", nivel("INVENTARIO_MAXIMO"))
            .set("REORDEN", nivel("PUNTO_REORDEN"))
            .set("MINIMO", nivel("INVENTARIO_MINIMO"));
        crea.execute(fdTrans);
        log("InsertaNivelesInventario\tGUARDADO CORRECTAMENTE");
      }
    }
    log("InsertaNivelesInventario\tTermina");
    fdTrans.commit();
    Desconectar();
    return eco(in);
  } catch (...) {
    // Rolls back every row of the call, also the rows written before the invalid one.
    fdTrans.rollbackQuietly();
    throw;
  }
}

// Reads the level of one article in one warehouse. The result set, named "fdVarias", has no rows
// when no level exists. There is no try here, so an exception leaves the read-only transaction for
// the next call.
DataSetList TMetodosZB::GetNivelesInventario(std::int32_t ArticuloID, std::int32_t AlmacenID) {
  log("GetNivelesInventario\tArticulo_id:" + std::to_string(ArticuloID) +
      "\tAlmacenId: " + std::to_string(AlmacenID));
  Conectar();
  // Only read: a read-only transaction.
  if (fdTrans.active()) fdTrans.commit();
  fdTrans = begin(db::TransactionOptions{.readOnly = true});
  db::Statement q = fdConexion.prepare(
      fdTrans,
      "SELECT NIVEL_ART_ID, ARTICULO_ID, ALMACEN_ID, LOCALIZACION, INVENTARIO_MAXIMO, "
      "PUNTO_REORDEN, INVENTARIO_MINIMO FROM NIVELES_ARTICULOS "
      "WHERE ARTICULO_ID = :ARTICULO AND ALMACEN_ID = :ALMACEN");
  // The 32-bit arguments are widened to the 64-bit integer the statement parameters take.
  q.set("ARTICULO", std::int64_t{ArticuloID}).set("ALMACEN", std::int64_t{AlmacenID});
  DataSet rows = q.query(fdTrans, "fdVarias");
  log("GetNivelesInventario\tRegistros:" + std::to_string(rows.rowCount()));
  Desconectar();
  return {std::move(rows)};
}

// Starts from ALMACENES, so a warehouse that has no row from the procedure is still listed.
// COALESCE turns its missing stock and cost into 0.
DataSetList TMetodosZB::ExistenciasPorAlmacen(std::int32_t ArticuloId) {
  return download(*this,
                  "SELECT A.NOMBRE AS ALMACEN, COALESCE(E.EXISTENCIA, 0) AS EXISTENCIA, "
                  "COALESCE(E.VALOR_UNITARIO, 0) AS COSTO FROM ALMACENES A "
                  "LEFT JOIN EXIVAL_ALMS_ART(:ARTICULO, CURRENT_DATE, 'S', 0) E "
                  "ON E.ALMACEN_ID = A.ALMACEN_ID",
                  {{"ARTICULO", std::int64_t{ArticuloId}}}, [&](std::size_t n) {
                    log("ExistenciasPorAlmacen\t" + std::to_string(ArticuloId) +
                        "\tRegistros:" + std::to_string(n));
                  });
}

// Keyed by the article code. An unknown code gives no rows. A known code whose article has no
// stock rows gives one row with null warehouse and stock, because here EXISTENCIA is not
// coalesced.
DataSetList TMetodosZB::DisponibleArt(const std::string& Clave) {
  return download(
      *this,
      "SELECT AL.NOMBRE AS ALMACEN, E.EXISTENCIA, N.LOCALIZACION FROM CLAVES_ARTICULOS C "
      "LEFT JOIN EXIVAL_ALMS_ART(C.ARTICULO_ID, CURRENT_DATE, 'N', 0) E "
      "ON E.ARTICULO_ID = C.ARTICULO_ID "
      "LEFT JOIN ALMACENES AL ON AL.ALMACEN_ID = E.ALMACEN_ID "
      "LEFT JOIN NIVELES_ARTICULOS N ON N.ARTICULO_ID = C.ARTICULO_ID "
      "AND N.ALMACEN_ID = E.ALMACEN_ID "
      "WHERE C.CLAVE_ARTICULO = :CLAVE",
      {{"CLAVE", Clave}}, [&](std::size_t n) {
        // n is the number of rows fetched, written after the code.
        log("DisponibleArt\tCLAVE:" + Clave + "\tNo.Registros:" + std::to_string(n));
      });
}

DataSetList TMetodosZB::getInfoExistencia(std::int32_t ArticuloID, std::int32_t AlmacenID) {
  // The procedure's output columns are passed through as they are, with no name or type of their
  // own here.
  return download(*this, "SELECT * FROM ZEBRIK_RUTA_INFO_EXIST(:ARTICULO, :ALMACEN)",
                  {{"ARTICULO", std::int64_t{ArticuloID}}, {"ALMACEN", std::int64_t{AlmacenID}}},
                  [](std::size_t n) { log("getInfoExistencia:\tRespuesta:" + std::to_string(n)); });
}

}  // namespace zb
