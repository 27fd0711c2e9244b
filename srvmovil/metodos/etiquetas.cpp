// Label requests: lines handed to the separate labelling application through its own tables,
// when that application is installed in the database.

#include "common/activity_log.h"
#include "common/db/script.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace zb {
namespace {

// The fields of a label record, copied into the columns of the same names.
constexpr const char* kCamposEtiqueta[] = {"ID_TRANSACCION", "ARTICULO_ID",  "NUM_ETIQUTA",
                                           "CLAVE_TEXTO",    "CLAVE_BARRAS", "NOMBRE_ARTICULO",
                                           "UNIDAD_VENTA",   "NOTA_MANUAL"};

}  // namespace

std::optional<DataSetList> TMetodosZB::SolicitaEtiqueta(const DataSetList& Registros) {
  std::optional<DataSetList> result;
  try {
    const DataSet& registros = firstDataSet(Registros);
    Conectar();
    beginFresh();
    if (!db::tablePresent(fdConexion, fdTrans, "ZEBRIK_ETIQUETADO_CONF")) {
      log("InsertaEtiqueta\tNo cuenta con el Metadatos de etiquetado.");
    } else {
      std::vector<std::size_t> campos;
      for (const char* campo : kCamposEtiqueta) campos.push_back(registros.columnIndex(campo));
      db::Statement insert = fdConexion.prepare(
          fdTrans,
          "INSERT INTO ZEBRIK_ETIQUETADO_DET (ZEBRIK_ETIQ_DET_ID, ID_TRANSACCION, ARTICULO_ID, "
          "NUM_ETIQUTA, CLAVE_TEXTO, CLAVE_BARRAS, NOMBRE_ARTICULO, UNIDAD_VENTA, NOTA_MANUAL) "
          "VALUES (:ID, :ID_TRANSACCION, :ARTICULO_ID, :NUM_ETIQUTA, :CLAVE_TEXTO, "
          ":CLAVE_BARRAS, :NOMBRE_ARTICULO, :UNIDAD_VENTA, :NOTA_MANUAL)");
      // Every line goes in the one transaction: a failure leaves none of the call's lines.
      // A line's log line comes before it is written, so a failing line's own log line
      // precedes the error and no later line is logged.
      registros.forEachLive([&](const Row& row) {
        insert.set("ID", nextValue(fdConexion, fdTrans, "ZEBRIK_ETIQUETADO_ID"));
        for (std::size_t i = 0; i < campos.size(); ++i)
          insert.set(kCamposEtiqueta[i], row.values.at(campos[i]));
        log("InsertaEtiqueta, IDTrans:" + valueToText(row.values.at(campos[0])) +
            " Clave:" + valueToText(row.values.at(campos[3])) +
            ", NOMBRE_ARTICULO:" + valueToText(row.values.at(campos[5])));
        insert.execute(fdTrans);
      });
    }
    DataSet echo = registros;
    echo.setName("fdMemEtiqueta");
    result.emplace();
    result->push_back(std::move(echo));
    fdTrans.commit();
    Desconectar();
  } catch (const std::exception& e) {
    fdTrans.rollbackQuietly();
    closeConnection();
    log(errorLineWithClass("InsertaEtiqueta", e));
  }
  return result;
}

}  // namespace zb
