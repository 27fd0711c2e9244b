// Inventory counting: the family's schema, count sessions and device settings, and the
// uploads of scans and serial or lot numbers (to the count tables or straight into an ERP
// physical-inventory document).

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/text.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"
#include "srvmovil/sql/scripts.h"

namespace zb {

namespace {

// One row per count: every outer join is on a key, so no count is lost or repeated.
constexpr std::string_view kListaConteos = R"(
SELECT R.USUARIO,
       CASE R.INVENTARIAR_POR WHEN 'L' THEN 'LINEA' WHEN 'C' THEN 'CLASIFICADOR'
         WHEN 'V' THEN 'VALOR CLASIF' WHEN 'U' THEN 'LOCALIZACION' WHEN 'T' THEN 'TODOS'
       END AS INV_POR,
       CAST(CASE R.INVENTARIAR_POR WHEN 'L' THEN L.NOMBRE WHEN 'C' THEN C.NOMBRE
         WHEN 'V' THEN V.VALOR WHEN 'U' THEN R.LOCALIZACION WHEN 'T' THEN 'TODOS'
       END AS VARCHAR(100)) AS LIN_LOC,
       A.NOMBRE AS ALMACEN, R.FECHA, R.HORA, R.ZEBRIK_RAPCNT_ID
  FROM ZEBRIK_RAPICONT R
  LEFT JOIN LINEAS_ARTICULOS L ON L.LINEA_ARTICULO_ID = R.ELEMENTO_ID
  LEFT JOIN CLASIFICADORES_CAT C ON C.CLASIFICADOR_ID = R.ELEMENTO_ID
  LEFT JOIN CLASIFICADORES_CAT_VALORES V ON V.VALOR_CLASIF_ID = R.ELEMENTO_ID
  LEFT JOIN ALMACENES A ON A.ALMACEN_ID = R.ALMACEN_ID
)";

}  // namespace

std::int32_t TMetodosZB::IN_ValidarMetadatos() {
  return validateSchema(SchemaGroup{.method = "IN_ValidarMetadatos",
                                    .marker = "ZEBRIK_RAPICONT_CONFIG",
                                    .scripts = {sql::script("inventario_metadatos.sql"),
                                                sql::script("inventario_permisos.sql")}});
}

DataSetList TMetodosZB::GetConteos() {
  return download(*this,
                  std::string(kListaConteos) +
                      " WHERE R.ESTATUS = 'c' ORDER BY R.FECHA NULLS FIRST, R.HORA NULLS FIRST, "
                      "L.NOMBRE NULLS FIRST",
                  {}, [](std::size_t n) { log("GetConteos:" + std::to_string(n)); });
}

std::optional<DataSetList> TMetodosZB::CrearConteoNuevo(const DataSetList& Registros) {
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    log("CreaConteoNuevo\tInicia");
    const std::size_t cAlmacen = in.columnIndex("ALMACEN_ID");
    const std::size_t cUsuario = in.columnIndex("USUARIO");
    const std::size_t cPor = in.columnIndex("INVENTARIAR_POR");
    in.columnIndex("ZEBRIK_RAPCNT_ID");  // required, its value is not used
    const std::vector<const Row*> filas = liveRows(in);

    std::optional<std::int64_t> almacen;
    if (!filas.empty()) almacen = integerOf(filas.front()->values[cAlmacen]);
    if (!almacen || *almacen == 0) {
      log("CreaConteoNuevo\tALMACEN INVALIDO, SE ASIGNA AL GENERAL");
      almacen = erp::kGeneralWarehouse;
    }

    std::int64_t id = 0;
    if (!filas.empty()) {
      db::Statement ins = fdConexion.prepare(
          fdTrans,
          "INSERT INTO ZEBRIK_RAPICONT (ZEBRIK_RAPCNT_ID, USUARIO, INVENTARIAR_POR, ELEMENTO_ID, "
          "LOCALIZACION, ALMACEN_ID, FECHA, HORA, ESTATUS) VALUES (:ID, :USUARIO, :POR, NULL, "
          "NULL, :ALMACEN, CURRENT_DATE, CURRENT_TIME, 'c')");
      for (const Row* r : filas) {
        id = db::nextValue(fdConexion, fdTrans, "ZEBRIK_RAPICONT_ID");
        ins.set("ID", id)
            .set("USUARIO", r->values[cUsuario])
            .set("POR", r->values[cPor])
            .set("ALMACEN", *almacen);
        ins.execute(fdTrans);
      }
    }
    fdTrans.commit();

    db::Statement q =
        fdConexion.prepare(trans(), std::string(kListaConteos) + " WHERE R.ZEBRIK_RAPCNT_ID = :ID");
    q.set("ID", id);
    DataSet row = q.query(fdTrans, "fdVarias");
    log("CreaConteoNuevo\tIdInventario:" + std::to_string(id));
    Desconectar();
    return DataSetList{std::move(row)};
  } catch (const std::exception& e) {
    fdTrans.rollbackQuietly();
    log(std::string("CreaConteoNuevo\tError:") + e.what());
    return std::nullopt;
  }
}

DataSetList TMetodosZB::GetDetalleConteos(std::int32_t IdInventario) {
  Conectar();
  const std::string id = std::to_string(IdInventario);
  db::Transaction& tr = trans();
  db::Statement proceso =
      fdConexion.prepare(tr,
                         "SELECT COALESCE(MAX(PROCESO), 0) FROM ZEBRIK_RAPICONT_DIFERENCIAS "
                         "WHERE ZEBRIK_RAPCNT_ID = :ID");
  proceso.set("ID", std::int64_t{IdInventario}).execute(tr);
  const std::int64_t p = integerOf(proceso.returned().at(0)).value_or(0);
  log("GetDetalleConteos\tIdInventario:" + id);

  DataSet rows;
  if (p == 0) {
    // Stock on the server's date; a line without a stock row keeps a null figure.
    db::Statement q = fdConexion.prepare(
        tr,
        "SELECT D.ARTICULO_ID, E.EXISTENCIA FROM ZEBRIK_RAPICONT_DET D "
        "LEFT JOIN ZEBRIK_RAPICONT R ON R.ZEBRIK_RAPCNT_ID = D.ZEBRIK_RAPCNT_ID "
        "LEFT JOIN EXIVAL_ART(D.ARTICULO_ID, R.ALMACEN_ID, CURRENT_DATE, 'S', 0) E ON 1 = 1 "
        "WHERE D.ZEBRIK_RAPCNT_ID = :ID");
    q.set("ID", std::int64_t{IdInventario});
    rows = q.query(tr, "fdVarias");
  } else {
    db::Statement q =
        fdConexion.prepare(tr,
                           "SELECT ARTICULO_ID, EXISTENCIA FROM ZEBRIK_RAPICONT_DIFERENCIAS "
                           "WHERE ZEBRIK_RAPCNT_ID = :ID AND PROCESO = :PROCESO");
    q.set("ID", std::int64_t{IdInventario}).set("PROCESO", p);
    rows = q.query(tr, "fdVarias");
    log("GetDetalleConteos\tIdInventario:" + id + "\tSe envía conteo de diferencia");
  }
  log("GetDetalleConteos\tRespuesta:" + std::to_string(rows.rowCount()));
  Desconectar();
  return {std::move(rows)};
}

void TMetodosZB::BorrarConteoPrevio(std::int32_t IdInventario) {
  Conectar();
  // A statement of its own, durable at once.
  executeAutoCommit("DELETE FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = :ID",
                    {{"ID", std::int64_t{IdInventario}}});
  log("BorrarConteoPrevio:" + std::to_string(IdInventario));
  Desconectar();
}

DataSetList TMetodosZB::ConfigAppInventarios(const std::string& MACDispositivo) {
  return download(*this, "SELECT * FROM ZEBRIK_RAPICONT_APP WHERE ID_DISPOSITIVO = :MAC",
                  {{"MAC", MACDispositivo}}, [&](std::size_t) {
                    log("ConfigAppInventarios\tID_Dispositivo: " + MACDispositivo);
                  });
}

namespace {

// Units are summed exactly, at more decimals than a unit column has; the column's own type
// decides the decimals that are written.
constexpr int kUnitsScale = 9;
constexpr std::int64_t kOneUnit = 1'000'000'000;
Decimal exactUnits(const Value& v) {
  if (isNull(v)) return Decimal{0, kUnitsScale};
  if (const auto* d = std::get_if<Decimal>(&v)) return d->rescaled(kUnitsScale);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return Decimal{*i * kOneUnit, kUnitsScale};
  if (const auto* x = std::get_if<double>(&v))
    return Decimal{static_cast<std::int64_t>(std::llround(*x * static_cast<double>(kOneUnit))),
                   kUnitsScale};
  if (const auto* s = std::get_if<std::string>(&v))
    if (auto d = Decimal::parse(trim(*s))) return d->rescaled(kUnitsScale);
  throw std::invalid_argument("'" + valueToText(v) + "' is not a valid number");
}

// Whether an upload asks for a direct physical inventory (its first row names that count).
bool isDirectPhysicalInventory(const DataSet& in, const std::vector<const Row*>& rows) {
  const std::size_t cCount = in.columnIndex("ZEBRIK_RAPCNT_ID");
  return !rows.empty() &&
         integerOf(rows.front()->values[cCount]) == TMetodosZB::kDirectPhysicalInventory;
}

// The scans of a count, stored in its table and committed.
std::int32_t storeCountScans(TMetodosZB& m, const DataSet& in,
                             const std::vector<const Row*>& rows) {
  const std::size_t cCount = in.columnIndex("ZEBRIK_RAPCNT_ID");
  const std::size_t cCode = in.columnIndex("CLAVE_ARTICULO");
  const std::size_t cArticle = in.columnIndex("ARTICULO_ID");
  const std::size_t cUnits = in.columnIndex("UNIDAD");
  const std::size_t cUser = in.columnIndex("USUARIO");
  const std::size_t cDate = in.columnIndex("FECHA");
  const std::size_t cTime = in.columnIndex("HORA");
  const std::size_t cCounted = in.columnIndex("CONTEO");
  const std::size_t cExt = in.columnIndex("RAPCNT_EXT_ID");
  const std::size_t cDevice = in.columnIndex("DISPOSITIVO");
  // A row's line follows its insert: lines are written for the stored rows only.
  LogBatch lines;
  BlockInsert ins(
      m.fdConexion, m.fdTrans, "ZEBRIK_RAPICONT_EXT",
      {"ZEBRIK_RAPCNT_ID", "CLAVE_ARTICULO", "ARTICULO_ID", "UNIDAD", "USUARIO", "FECHA", "HORA",
       "CONTEO", "RAPCNT_EXT_ID_DISP", "DISPOSITIVO"},
      "INSERT INTO ZEBRIK_RAPICONT_EXT (RAPCNT_EXT_ID, ZEBRIK_RAPCNT_ID, CLAVE_ARTICULO, "
      "ARTICULO_ID, UNIDAD, USUARIO, FECHA, HORA, CONTEO, RAPCNT_EXT_ID_DISP, DISPOSITIVO) "
      "VALUES (-1, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9)",
      [&](std::size_t i) {
        const auto& v = rows[i]->values;
        lines.add("InsertaConteo, Clave:" + valueToText(v[cCode]) +
                  ", Unidades:" + numberText(v[cUnits]));
      });
  for (const Row* r : rows) {
    const auto& v = r->values;
    ins.add({v[cCount], v[cCode], v[cArticle], v[cUnits], v[cUser], v[cDate], v[cTime], v[cCounted],
             v[cExt], v[cDevice]});
  }
  ins.finish();
  lines.flush();
  m.fdTrans.commit();
  log("InsertaConteo\tTermina");
  return TMetodosZB::kCountStored;
}

// The branch and folio of a new physical-inventory document of `warehouse`'s branch.
struct InventoryFolio {
  Value branch;
  std::string folio;
};

// The folio counter is taken first and stays locked until the commit, so concurrent
// documents of a branch take their numbers one after the other. A writer that waited for
// another one gets a conflict: nothing else is done yet, so it starts over.
InventoryFolio takeInventoryFolio(TMetodosZB& m, const Value& warehouse) {
  InventoryFolio taken;
  bool numbered = false;
  retryOnWriteConflict(m, [&] {
    db::Statement branchOf =
        m.fdConexion.prepare(m.fdTrans, "SELECT SUCURSAL_ID FROM GET_SUCURSAL_ALMACEN(:ALMACEN)");
    branchOf.set("ALMACEN", warehouse);
    taken.branch = firstValue(branchOf, m.fdTrans);
    db::Statement advance = m.fdConexion.prepare(
        m.fdTrans,
        "UPDATE FOLIOS_VENTAS SET CONSECUTIVO = CONSECUTIVO + 1 "
        "WHERE SISTEMA = 'IN' AND TIPO_DOCTO = 'I' AND SUCURSAL_ID = :SUCURSAL "
        "RETURNING OLD.SERIE, OLD.CONSECUTIVO");
    advance.set("SUCURSAL", taken.branch).execute(m.fdTrans);
    numbered = advance.affectedRows() > 0;
    if (numbered) {
      const std::string series = trimmedText(advance.returned().at(0));
      const std::string number = valueToText(advance.returned().at(1));
      taken.folio = series == "@" ? number : series + number;
    }
  });
  if (!numbered) {
    taken.folio = "1";
    log("InsertaConteo\t**ALERTA** No se ha configurado folios automaticos para inventarios "
        "fisico.");
  }
  return taken;
}

// One line of a physical-inventory document: a repeated article adds its units and takes
// the later code.
struct InventoryLine {
  Value article;
  Value code;
  Decimal units;
};

// The document's lines, and each row's log line with the document line the row went into.
struct MergedCount {
  std::vector<InventoryLine> lines;
  std::vector<std::pair<std::size_t, std::string>> logLines;
};

// The columns of a count upload that make its document lines.
struct CountColumns {
  explicit CountColumns(const DataSet& in)
      : code(in.columnIndex("CLAVE_ARTICULO")),
        article(in.columnIndex("ARTICULO_ID")),
        units(in.columnIndex("UNIDAD")) {}
  std::size_t code, article, units;
};

// Fills `merged` row by row, so a row that fails leaves the lines of the rows before it.
void mergeByArticle(const CountColumns& c, const std::vector<const Row*>& rows,
                    MergedCount& merged) {
  std::map<std::int64_t, std::size_t> lineOf;
  for (const Row* r : rows) {
    const Value& article = r->values[c.article];
    const Value& code = r->values[c.code];
    const Decimal u = exactUnits(r->values[c.units]);
    auto [it, isNew] = lineOf.try_emplace(integerOf(article).value_or(0), merged.lines.size());
    if (isNew) {
      merged.lines.push_back({article, code, u});
      merged.logLines.emplace_back(it->second,
                                   "InsertaConteo\tInserta Artículo\tClave:" + valueToText(code) +
                                       "\tUnidades:" + numberText(r->values[c.units]));
    } else {
      InventoryLine& line = merged.lines[it->second];
      line.code = code;
      line.units.unscaled += u.unscaled;
      merged.logLines.emplace_back(it->second, "InsertaConteo\tAgrega unidades\t" +
                                                   valueToText(code) +
                                                   "\tUnidades:" + numberText(r->values[c.units]));
    }
  }
}

// Writes the document and its lines; `storedLines` counts the lines stored.
void writePhysicalInventory(TMetodosZB& m, std::int64_t document, const Value& warehouse,
                            const InventoryFolio& folio, const std::vector<InventoryLine>& lines,
                            std::size_t& storedLines) {
  // The document is dated by the database server, as InsertaDiscretos looks it up.
  db::Statement doc = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO DOCTOS_INVFIS (DOCTO_INVFIS_ID, ALMACEN_ID, DESCRIPCION, FECHA, FOLIO, "
      "APLICADO, SUCURSAL_ID) VALUES (:ID, :ALMACEN, 'CREADO CON ZEBRIK COLECTORA', "
      "CURRENT_DATE, :FOLIO, 'N', :SUCURSAL)");
  doc.set("ID", document)
      .set("ALMACEN", warehouse)
      .set("FOLIO", folio.folio)
      .set("SUCURSAL", folio.branch);
  doc.execute(m.fdTrans);
  BlockInsert ins(
      m.fdConexion, m.fdTrans, "DOCTOS_INVFIS_DET",
      {"DOCTO_INVFIS_ID", "CLAVE_ARTICULO", "ARTICULO_ID", "UNIDADES"},
      "INSERT INTO DOCTOS_INVFIS_DET (DOCTO_INVFIS_DET_ID, DOCTO_INVFIS_ID, CLAVE_ARTICULO, "
      "ARTICULO_ID, UNIDADES) VALUES (GEN_ID(ID_DOCTOS, 1), $0, $1, $2, $3)",
      [&](std::size_t) { ++storedLines; });
  for (const InventoryLine& line : lines) ins.add({document, line.code, line.article, line.units});
  ins.finish();
}

// The scans of a count as an ERP physical-inventory document, committed.
std::int32_t storePhysicalInventory(TMetodosZB& m, const DataSet& in,
                                    const std::vector<const Row*>& rows) {
  log("InsertaConteo\tSe inserta Inventario Fisico Directo a Microsip");
  log("InsertaConteo\tVA EL ID");
  const Value warehouse = in.value(*rows.front(), "ALMACEN_ID");
  log("InsertaConteo\t" + valueToText(warehouse));
  const CountColumns columns(in);

  const InventoryFolio folio = takeInventoryFolio(m, warehouse);
  const std::int64_t document = db::nextValue(m.fdConexion, m.fdTrans, "ID_DOCTOS");
  log("InsertaConteo\tInventario Fisico\t" + folio.folio + "\tAlmacen ID:\t" +
      valueToText(warehouse));

  // The log lines are written for the rows whose document lines are stored, up to the row
  // whose line failed.
  MergedCount merged;
  std::size_t storedLines = std::numeric_limits<std::size_t>::max();
  auto writeLogLines = [&] {
    LogBatch batch;
    for (const auto& [line, text] : merged.logLines) {
      batch.add(text);
      if (line >= storedLines) break;
    }
  };
  try {
    mergeByArticle(columns, rows, merged);
    storedLines = 0;
    writePhysicalInventory(m, document, warehouse, folio, merged.lines, storedLines);
  } catch (...) {
    writeLogLines();
    throw;
  }
  writeLogLines();
  m.fdTrans.commit();
  log("InsertaConteo\tRespuesta del servidor: 101");
  log("InsertaConteo\tTermina");
  return TMetodosZB::kPhysicalInventoryCreated;
}

}  // namespace

std::int32_t TMetodosZB::InsertaConteo(const DataSetList& Registros) {
  std::int32_t result = kFailedBeforeStoring;
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> rows = liveRows(in);
    const bool direct = isDirectPhysicalInventory(in, rows);
    result = kStoreFailed;
    result = direct ? storePhysicalInventory(*this, in, rows) : storeCountScans(*this, in, rows);
    Desconectar();
    return result;
  } catch (const std::exception& e) {
    // Nothing of the call remains: scans, document and folio number go together.
    fdTrans.rollbackQuietly();
    log(std::string("InsertaConteo\tError:") + e.what());
    return result;
  }
}

namespace {

// The columns of a serial or lot upload.
struct DiscreteColumns {
  explicit DiscreteColumns(const DataSet& in)
      : count(in.columnIndex("ZEBRIK_RAPCNT_ID")),
        code(in.columnIndex("CLAVE")),
        article(in.columnIndex("ARTICULO_ID")),
        kind(in.columnIndex("TIPO")),
        date(in.columnIndex("FECHA")),
        quantity(in.columnIndex("CANTIDAD")) {}
  std::string logLine(const Row& r) const {
    return "InsertaDiscretos\tCLAVE:" + valueToText(r.values[code]) +
           "\tTIPO:" + valueToText(r.values[kind]);
  }
  std::size_t count, code, article, kind, date, quantity;
};

// The serial and lot numbers of a count, stored in its table and committed.
void storeDiscreteCounts(TMetodosZB& m, const DataSet& in, const DiscreteColumns& c,
                         const std::vector<const Row*>& rows) {
  log("InsertaDiscretos\tInserta discretos en Zebrik Inventarios\t" + std::to_string(rows.size()));
  const std::size_t cExt = in.columnIndex("RAPCNT_EXT_ID");
  LogBatch lines;
  BlockInsert ins(
      m.fdConexion, m.fdTrans, "ZEBRIK_RAPICONT_DISCRETO",
      {"ZEBRIK_RAPCNT_ID", "CLAVE", "ARTICULO_ID", "TIPO", "FECHA", "RAPCNT_EXT_ID", "CANTIDAD"},
      "INSERT INTO ZEBRIK_RAPICONT_DISCRETO (ZB_DISCRETO_ID, ZEBRIK_RAPCNT_ID, CLAVE, "
      "ARTICULO_ID, TIPO, FECHA, ZEBRIK_RAPCNT_ID_DET, RAPCNT_EXT_ID, CANTIDAD) "
      "VALUES (-1, $0, $1, $2, $3, $4, NULL, $5, $6)",
      [&](std::size_t i) { lines.add(c.logLine(*rows[i])); });
  for (const Row* r : rows) {
    const auto& v = r->values;
    ins.add({v[c.count], v[c.code], v[c.article], v[c.kind], v[c.date], v[cExt], v[c.quantity]});
  }
  ins.finish();
  lines.flush();
  m.fdTrans.commit();
  log("InsertaDiscretos\tTermina");
}

// The serial and lot numbers broken down into the lines of today's physical-inventory
// document of the warehouse, committed.
void storeDiscretesInPhysicalInventory(TMetodosZB& m, const DataSet& in, const DiscreteColumns& c,
                                       const std::vector<const Row*>& rows) {
  log("InsertaDiscretos\tSe inserta discretos en Inventario Fisico Directo a Microsip");
  const Value warehouse = in.value(*rows.front(), "ALMACEN_ID");
  // The most recent unapplied document of today, dated by the server as InsertaConteo
  // dates it.
  db::Statement findDocument = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT FIRST 1 DOCTO_INVFIS_ID FROM DOCTOS_INVFIS WHERE ALMACEN_ID = :ALMACEN "
      "AND APLICADO = 'N' AND FECHA = CURRENT_DATE ORDER BY DOCTO_INVFIS_ID DESC");
  findDocument.set("ALMACEN", warehouse).execute(m.fdTrans);
  if (findDocument.returned().empty() || isNull(findDocument.returned().at(0)))
    throw std::runtime_error("No hay inventario físico sin aplicar de hoy en el almacén " +
                             valueToText(warehouse));
  const Value document = findDocument.returned().at(0);

  db::Statement findLine = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT FIRST 1 DOCTO_INVFIS_DET_ID FROM DOCTOS_INVFIS_DET "
      "WHERE DOCTO_INVFIS_ID = :DOCTO AND ARTICULO_ID = :ARTICULO ORDER BY DOCTO_INVFIS_DET_ID");
  // A number is the same serial or lot only for the same article.
  db::Statement findDiscrete = m.fdConexion.prepare(
      m.fdTrans,
      "SELECT FIRST 1 ART_DISCRETO_ID FROM ARTICULOS_DISCRETOS WHERE CLAVE = :CLAVE "
      "AND TIPO = :TIPO AND ARTICULO_ID = :ARTICULO ORDER BY ART_DISCRETO_ID");
  db::Statement createDiscrete = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO ARTICULOS_DISCRETOS (ART_DISCRETO_ID, CLAVE, ARTICULO_ID, TIPO, FECHA) "
      "VALUES (:ID, :CLAVE, :ARTICULO, :TIPO, :FECHA)");
  db::Statement breakdown = m.fdConexion.prepare(
      m.fdTrans,
      "INSERT INTO DESGLOSE_EN_DISCRETOS_INVFIS (DESGL_DISCRETO_INVFIS_ID, DOCTO_INVFIS_DET_ID, "
      "ART_DISCRETO_ID, UNIDADES) VALUES (GEN_ID(ID_DOCTOS, 1), :LINEA, :DISCRETO, :UNIDADES)");
  for (const Row* r : rows) {
    const auto& v = r->values;
    findLine.set("DOCTO", document).set("ARTICULO", v[c.article]).execute(m.fdTrans);
    if (findLine.returned().empty() || isNull(findLine.returned().at(0)))
      throw std::runtime_error("El artículo " + valueToText(v[c.article]) +
                               " no tiene renglón en el inventario físico " +
                               valueToText(document));
    const Value line = findLine.returned().at(0);

    findDiscrete.set("CLAVE", v[c.code]).set("TIPO", v[c.kind]).set("ARTICULO", v[c.article]);
    findDiscrete.execute(m.fdTrans);
    Value discrete;
    if (!findDiscrete.returned().empty()) discrete = findDiscrete.returned().at(0);
    if (isNull(discrete)) {
      discrete = db::nextValue(m.fdConexion, m.fdTrans, "ID_CATALOGOS");
      createDiscrete.set("ID", discrete)
          .set("CLAVE", v[c.code])
          .set("ARTICULO", v[c.article])
          .set("TIPO", v[c.kind])
          .set("FECHA", v[c.date]);
      createDiscrete.execute(m.fdTrans);
    }
    breakdown.set("LINEA", line).set("DISCRETO", discrete).set("UNIDADES", v[c.quantity]);
    breakdown.execute(m.fdTrans);
    log(c.logLine(*r));
  }
  m.fdTrans.commit();
  log("InsertaDiscretos\tTermina");
}

}  // namespace

std::int32_t TMetodosZB::InsertaDiscretos(const DataSetList& Registros) {
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> rows = liveRows(in);
    const DiscreteColumns columns(in);
    if (isDirectPhysicalInventory(in, rows))
      storeDiscretesInPhysicalInventory(*this, in, columns, rows);
    else
      storeDiscreteCounts(*this, in, columns, rows);
    Desconectar();
    return kCountStored;
  } catch (const std::exception& e) {
    fdTrans.rollbackQuietly();
    log(std::string("InsertaDiscretos\tError:") + e.what());
    return kStoreFailed;
  }
}

}  // namespace zb
