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
#include "srvmovil/metodos/inventario_comun.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"

namespace zb {

using inventario::entero;
using inventario::filasVivas;
using inventario::InsercionPorBloques;
using inventario::textoNumero;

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

constexpr std::int64_t kAlmacenGeneral = 19;

}  // namespace

std::int32_t TMetodosZB::IN_ValidarMetadatos() {
  return validarMetadatos(GrupoMetadatos{.metodo = "IN_ValidarMetadatos",
                                         .marcador = "ZEBRIK_RAPICONT_CONFIG",
                                         .scripts = {sql::script("inventario_metadatos.sql"),
                                                     sql::script("inventario_permisos.sql")}});
}

DataSetList TMetodosZB::GetConteos() {
  Conectar();
  db::Statement q = fdConexion.prepare(
      trans(), std::string(kListaConteos) +
                   " WHERE R.ESTATUS = 'c' ORDER BY R.FECHA NULLS FIRST, R.HORA NULLS FIRST, "
                   "L.NOMBRE NULLS FIRST");
  DataSet rows = q.query(fdTrans, "fdVarias");
  log("GetConteos:" + std::to_string(rows.rowCount()));
  Desconectar();
  return {std::move(rows)};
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
    const std::vector<const Row*> filas = filasVivas(in);

    std::optional<std::int64_t> almacen;
    if (!filas.empty()) almacen = entero(filas.front()->values[cAlmacen]);
    if (!almacen || *almacen == 0) {
      log("CreaConteoNuevo\tALMACEN INVALIDO, SE ASIGNA AL GENERAL");
      almacen = kAlmacenGeneral;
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
  const std::int64_t p = entero(proceso.returned().at(0)).value_or(0);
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
  Conectar();
  db::Statement q =
      fdConexion.prepare(trans(), "SELECT * FROM ZEBRIK_RAPICONT_APP WHERE ID_DISPOSITIVO = :MAC");
  q.set("MAC", MACDispositivo);
  DataSet rows = q.query(fdTrans, "fdVarias");
  log("ConfigAppInventarios\tID_Dispositivo: " + MACDispositivo);
  Desconectar();
  return {std::move(rows)};
}

namespace {

// Units are summed exactly, at more decimals than a unit column has; the column's own type
// decides the decimals that are written.
constexpr int kEscalaUnidades = 9;
constexpr std::int64_t kUnidad = 1'000'000'000;
Decimal unidades(const Value& v) {
  if (isNull(v)) return Decimal{0, kEscalaUnidades};
  if (const auto* d = std::get_if<Decimal>(&v)) return d->rescaled(kEscalaUnidades);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return Decimal{*i * kUnidad, kEscalaUnidades};
  if (const auto* x = std::get_if<double>(&v))
    return Decimal{static_cast<std::int64_t>(std::llround(*x * static_cast<double>(kUnidad))),
                   kEscalaUnidades};
  if (const auto* s = std::get_if<std::string>(&v))
    if (auto d = Decimal::parse(trim(*s))) return d->rescaled(kEscalaUnidades);
  throw std::invalid_argument("'" + valueToText(v) + "' is not a valid number");
}

}  // namespace

std::int32_t TMetodosZB::InsertaConteo(const DataSetList& Registros) {
  std::int32_t resultado = kFalloAntesDeGuardar;
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = filasVivas(in);
    const std::size_t cConteo = in.columnIndex("ZEBRIK_RAPCNT_ID");
    const bool directo =
        !filas.empty() && entero(filas.front()->values[cConteo]) == kInventarioFisicoDirecto;
    resultado = kFalloAlGuardar;

    if (!directo) {
      const std::size_t cClave = in.columnIndex("CLAVE_ARTICULO");
      const std::size_t cArticulo = in.columnIndex("ARTICULO_ID");
      const std::size_t cUnidad = in.columnIndex("UNIDAD");
      const std::size_t cUsuario = in.columnIndex("USUARIO");
      const std::size_t cFecha = in.columnIndex("FECHA");
      const std::size_t cHora = in.columnIndex("HORA");
      const std::size_t cCuenta = in.columnIndex("CONTEO");
      const std::size_t cExt = in.columnIndex("RAPCNT_EXT_ID");
      const std::size_t cDispositivo = in.columnIndex("DISPOSITIVO");
      // A row's line follows its insert: lines are written for the stored rows only.
      LogBatch lineas;
      InsercionPorBloques ins(
          fdConexion, fdTrans, "ZEBRIK_RAPICONT_EXT",
          {"ZEBRIK_RAPCNT_ID", "CLAVE_ARTICULO", "ARTICULO_ID", "UNIDAD", "USUARIO", "FECHA",
           "HORA", "CONTEO", "RAPCNT_EXT_ID_DISP", "DISPOSITIVO"},
          "INSERT INTO ZEBRIK_RAPICONT_EXT (RAPCNT_EXT_ID, ZEBRIK_RAPCNT_ID, CLAVE_ARTICULO, "
          "ARTICULO_ID, UNIDAD, USUARIO, FECHA, HORA, CONTEO, RAPCNT_EXT_ID_DISP, DISPOSITIVO) "
          "VALUES (-1, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9)",
          [&](std::size_t i) {
            const auto& v = filas[i]->values;
            lineas.add("InsertaConteo, Clave:" + valueToText(v[cClave]) +
                       ", Unidades:" + textoNumero(v[cUnidad]));
          });
      for (const Row* r : filas) {
        const auto& v = r->values;
        ins.agregar({v[cConteo], v[cClave], v[cArticulo], v[cUnidad], v[cUsuario], v[cFecha],
                     v[cHora], v[cCuenta], v[cExt], v[cDispositivo]});
      }
      ins.terminar();
      lineas.flush();
      fdTrans.commit();
      resultado = kConteoGuardado;
      log("InsertaConteo\tTermina");
      Desconectar();
      return resultado;
    }

    log("InsertaConteo\tSe inserta Inventario Fisico Directo a Microsip");
    log("InsertaConteo\tVA EL ID");
    const Value almacen = in.value(*filas.front(), "ALMACEN_ID");
    log("InsertaConteo\t" + valueToText(almacen));
    const std::size_t cClave = in.columnIndex("CLAVE_ARTICULO");
    const std::size_t cArticulo = in.columnIndex("ARTICULO_ID");
    const std::size_t cUnidad = in.columnIndex("UNIDAD");

    // The folio counter is taken first and stays locked until the commit, so concurrent
    // documents of a branch take their numbers one after the other. A writer that waited
    // for another one gets a conflict: nothing else is done yet, so it starts over.
    Value sucursal;
    std::string folio;
    bool conFolios = false;
    for (int intento = 0;; ++intento) {
      try {
        db::Statement suc =
            fdConexion.prepare(fdTrans, "SELECT SUCURSAL_ID FROM GET_SUCURSAL_ALMACEN(:ALMACEN)");
        suc.set("ALMACEN", almacen).execute(fdTrans);
        sucursal = suc.returned().empty() ? Value{} : suc.returned().at(0);
        db::Statement avanza = fdConexion.prepare(
            fdTrans,
            "UPDATE FOLIOS_VENTAS SET CONSECUTIVO = CONSECUTIVO + 1 "
            "WHERE SISTEMA = 'IN' AND TIPO_DOCTO = 'I' AND SUCURSAL_ID = :SUCURSAL "
            "RETURNING OLD.SERIE, OLD.CONSECUTIVO");
        avanza.set("SUCURSAL", sucursal).execute(fdTrans);
        conFolios = avanza.affectedRows() > 0;
        if (conFolios) {
          const std::string serie(trim(valueToText(avanza.returned().at(0))));
          const std::string numero = valueToText(avanza.returned().at(1));
          folio = serie == "@" ? numero : serie + numero;
        }
        break;
      } catch (const db::Error& e) {
        if (!db::isWriteConflict(e) || intento >= 100) throw;
        fdTrans.rollback();
        fdTrans = fdConexion.begin();
      }
    }
    if (!conFolios) {
      folio = "1";
      log("InsertaConteo\t**ALERTA** No se ha configurado folios automaticos para inventarios "
          "fisico.");
    }

    const std::int64_t docto = db::nextValue(fdConexion, fdTrans, "ID_DOCTOS");
    log("InsertaConteo\tInventario Fisico\t" + folio + "\tAlmacen ID:\t" + valueToText(almacen));

    // One line per article: a repeated article adds its units and takes the later code.
    struct Renglon {
      Value articulo;
      Value clave;
      Decimal unidades;
    };
    std::vector<Renglon> renglones;
    std::map<std::int64_t, std::size_t> porArticulo;
    // Each row's log line, with the document line the row went into. The lines are written
    // for the rows whose document lines are stored, up to the row whose line failed.
    std::vector<std::pair<std::size_t, std::string>> lineasPorFila;
    std::size_t renglonesGuardados = std::numeric_limits<std::size_t>::max();
    auto escribeLineas = [&] {
      LogBatch batch;
      for (const auto& [renglon, linea] : lineasPorFila) {
        batch.add(linea);
        if (renglon >= renglonesGuardados) break;
      }
    };
    try {
      for (const Row* r : filas) {
        const Value& articulo = r->values[cArticulo];
        const Value& clave = r->values[cClave];
        const Decimal u = unidades(r->values[cUnidad]);
        const std::int64_t a = entero(articulo).value_or(0);
        auto [it, nuevo] = porArticulo.try_emplace(a, renglones.size());
        if (nuevo) {
          renglones.push_back({articulo, clave, u});
          lineasPorFila.emplace_back(
              it->second, "InsertaConteo\tInserta Artículo\tClave:" + valueToText(clave) +
                              "\tUnidades:" + textoNumero(r->values[cUnidad]));
        } else {
          Renglon& ren = renglones[it->second];
          ren.clave = clave;
          ren.unidades.unscaled += u.unscaled;
          lineasPorFila.emplace_back(it->second,
                                     "InsertaConteo\tAgrega unidades\t" + valueToText(clave) +
                                         "\tUnidades:" + textoNumero(r->values[cUnidad]));
        }
      }

      renglonesGuardados = 0;
      // The document is dated by the database server, as InsertaDiscretos looks it up.
      db::Statement doc = fdConexion.prepare(
          fdTrans,
          "INSERT INTO DOCTOS_INVFIS (DOCTO_INVFIS_ID, ALMACEN_ID, DESCRIPCION, FECHA, FOLIO, "
          "APLICADO, SUCURSAL_ID) VALUES (:ID, :ALMACEN, 'CREADO CON ZEBRIK COLECTORA', "
          "CURRENT_DATE, :FOLIO, 'N', :SUCURSAL)");
      doc.set("ID", docto).set("ALMACEN", almacen).set("FOLIO", folio).set("SUCURSAL", sucursal);
      doc.execute(fdTrans);
      InsercionPorBloques lineas(
          fdConexion, fdTrans, "DOCTOS_INVFIS_DET",
          {"DOCTO_INVFIS_ID", "CLAVE_ARTICULO", "ARTICULO_ID", "UNIDADES"},
          "INSERT INTO DOCTOS_INVFIS_DET (DOCTO_INVFIS_DET_ID, DOCTO_INVFIS_ID, CLAVE_ARTICULO, "
          "ARTICULO_ID, UNIDADES) VALUES (GEN_ID(ID_DOCTOS, 1), $0, $1, $2, $3)",
          [&](std::size_t) { ++renglonesGuardados; });
      for (const Renglon& ren : renglones)
        lineas.agregar({docto, ren.clave, ren.articulo, ren.unidades});
      lineas.terminar();
    } catch (...) {
      escribeLineas();
      throw;
    }
    escribeLineas();
    fdTrans.commit();
    resultado = kInventarioFisicoCreado;
    log("InsertaConteo\tRespuesta del servidor: 101");
    log("InsertaConteo\tTermina");
    Desconectar();
    return resultado;
  } catch (const std::exception& e) {
    // Nothing of the call remains: scans, document and folio number go together.
    fdTrans.rollbackQuietly();
    log(std::string("InsertaConteo\tError:") + e.what());
    return resultado;
  }
}

std::int32_t TMetodosZB::InsertaDiscretos(const DataSetList& Registros) {
  try {
    Conectar();
    beginFresh();
    const DataSet& in = firstDataSet(Registros);
    const std::vector<const Row*> filas = filasVivas(in);
    const std::size_t cConteo = in.columnIndex("ZEBRIK_RAPCNT_ID");
    const bool directo =
        !filas.empty() && entero(filas.front()->values[cConteo]) == kInventarioFisicoDirecto;
    const std::size_t cClave = in.columnIndex("CLAVE");
    const std::size_t cArticulo = in.columnIndex("ARTICULO_ID");
    const std::size_t cTipo = in.columnIndex("TIPO");
    const std::size_t cFecha = in.columnIndex("FECHA");
    const std::size_t cCantidad = in.columnIndex("CANTIDAD");
    auto lineaDiscreto = [&](const Row& r) {
      return "InsertaDiscretos\tCLAVE:" + valueToText(r.values[cClave]) +
             "\tTIPO:" + valueToText(r.values[cTipo]);
    };

    if (!directo) {
      log("InsertaDiscretos\tInserta discretos en Zebrik Inventarios\t" +
          std::to_string(filas.size()));
      const std::size_t cExt = in.columnIndex("RAPCNT_EXT_ID");
      LogBatch lineas;
      InsercionPorBloques ins(
          fdConexion, fdTrans, "ZEBRIK_RAPICONT_DISCRETO",
          {"ZEBRIK_RAPCNT_ID", "CLAVE", "ARTICULO_ID", "TIPO", "FECHA", "RAPCNT_EXT_ID",
           "CANTIDAD"},
          "INSERT INTO ZEBRIK_RAPICONT_DISCRETO (ZB_DISCRETO_ID, ZEBRIK_RAPCNT_ID, CLAVE, "
          "ARTICULO_ID, TIPO, FECHA, ZEBRIK_RAPCNT_ID_DET, RAPCNT_EXT_ID, CANTIDAD) "
          "VALUES (-1, $0, $1, $2, $3, $4, NULL, $5, $6)",
          [&](std::size_t i) { lineas.add(lineaDiscreto(*filas[i])); });
      for (const Row* r : filas) {
        const auto& v = r->values;
        ins.agregar(
            {v[cConteo], v[cClave], v[cArticulo], v[cTipo], v[cFecha], v[cExt], v[cCantidad]});
      }
      ins.terminar();
      lineas.flush();
      fdTrans.commit();
      log("InsertaDiscretos\tTermina");
      Desconectar();
      return kConteoGuardado;
    }

    log("InsertaDiscretos\tSe inserta discretos en Inventario Fisico Directo a Microsip");
    const Value almacen = in.value(*filas.front(), "ALMACEN_ID");
    // The most recent unapplied document of today, dated by the server as InsertaConteo
    // dates it.
    db::Statement buscaDocto = fdConexion.prepare(
        fdTrans,
        "SELECT FIRST 1 DOCTO_INVFIS_ID FROM DOCTOS_INVFIS WHERE ALMACEN_ID = :ALMACEN "
        "AND APLICADO = 'N' AND FECHA = CURRENT_DATE ORDER BY DOCTO_INVFIS_ID DESC");
    buscaDocto.set("ALMACEN", almacen).execute(fdTrans);
    if (buscaDocto.returned().empty() || isNull(buscaDocto.returned().at(0)))
      throw std::runtime_error("No hay inventario físico sin aplicar de hoy en el almacén " +
                               valueToText(almacen));
    const Value docto = buscaDocto.returned().at(0);

    db::Statement buscaLinea = fdConexion.prepare(
        fdTrans,
        "SELECT FIRST 1 DOCTO_INVFIS_DET_ID FROM DOCTOS_INVFIS_DET "
        "WHERE DOCTO_INVFIS_ID = :DOCTO AND ARTICULO_ID = :ARTICULO ORDER BY DOCTO_INVFIS_DET_ID");
    // A number is the same serial or lot only for the same article.
    db::Statement buscaDiscreto = fdConexion.prepare(
        fdTrans,
        "SELECT FIRST 1 ART_DISCRETO_ID FROM ARTICULOS_DISCRETOS WHERE CLAVE = :CLAVE "
        "AND TIPO = :TIPO AND ARTICULO_ID = :ARTICULO ORDER BY ART_DISCRETO_ID");
    db::Statement creaDiscreto = fdConexion.prepare(
        fdTrans,
        "INSERT INTO ARTICULOS_DISCRETOS (ART_DISCRETO_ID, CLAVE, ARTICULO_ID, TIPO, FECHA) "
        "VALUES (:ID, :CLAVE, :ARTICULO, :TIPO, :FECHA)");
    db::Statement desglose = fdConexion.prepare(
        fdTrans,
        "INSERT INTO DESGLOSE_EN_DISCRETOS_INVFIS (DESGL_DISCRETO_INVFIS_ID, DOCTO_INVFIS_DET_ID, "
        "ART_DISCRETO_ID, UNIDADES) VALUES (GEN_ID(ID_DOCTOS, 1), :LINEA, :DISCRETO, :UNIDADES)");
    for (const Row* r : filas) {
      const auto& v = r->values;
      buscaLinea.set("DOCTO", docto).set("ARTICULO", v[cArticulo]).execute(fdTrans);
      if (buscaLinea.returned().empty() || isNull(buscaLinea.returned().at(0)))
        throw std::runtime_error("El artículo " + valueToText(v[cArticulo]) +
                                 " no tiene renglón en el inventario físico " + valueToText(docto));
      const Value linea = buscaLinea.returned().at(0);

      buscaDiscreto.set("CLAVE", v[cClave]).set("TIPO", v[cTipo]).set("ARTICULO", v[cArticulo]);
      buscaDiscreto.execute(fdTrans);
      Value discreto;
      if (!buscaDiscreto.returned().empty()) discreto = buscaDiscreto.returned().at(0);
      if (isNull(discreto)) {
        discreto = db::nextValue(fdConexion, fdTrans, "ID_CATALOGOS");
        creaDiscreto.set("ID", discreto)
            .set("CLAVE", v[cClave])
            .set("ARTICULO", v[cArticulo])
            .set("TIPO", v[cTipo])
            .set("FECHA", v[cFecha]);
        creaDiscreto.execute(fdTrans);
      }
      desglose.set("LINEA", linea).set("DISCRETO", discreto).set("UNIDADES", v[cCantidad]);
      desglose.execute(fdTrans);
      log(lineaDiscreto(*r));
    }
    fdTrans.commit();
    log("InsertaDiscretos\tTermina");
    Desconectar();
    return kConteoGuardado;
  } catch (const std::exception& e) {
    fdTrans.rollbackQuietly();
    log(std::string("InsertaDiscretos\tError:") + e.what());
    return kFalloAlGuardar;
  }
}

}  // namespace zb
