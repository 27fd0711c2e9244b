// Price checker: the family's schema, registration of a device with its settings, and the
// look-ups of an article's price, stock and prices, the promotions and the ERP's colours.

#include "common/activity_log.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"
#include "srvmovil/sql/scripts.h"

namespace zb {
namespace {

// The width of ZEBRIK_CONS_PRE_DISPOSITIVO.NOMBRE, in characters.
constexpr std::size_t kDeviceNameWidth = 30;

// The last `n` characters of a UTF-8 text (continuation bytes are not characters).
std::string lastCharacters(const std::string& text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t chars = 0; start > 0 && chars < n;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
  }
  return text.substr(start);
}

bool deviceRegistered(TMetodosZB& m, const std::string& device) {
  db::Statement q = m.fdConexion.prepareKept(m.fdTrans,
                                             "SELECT * FROM ZEBRIK_CONS_PRE_DISPOSITIVO "
                                             "WHERE ID_DISPOSITIVO = :ID_DISPOSITIVO");
  q.set("ID_DISPOSITIVO", device);
  return q.query(m.fdTrans).rowCount() > 0;
}

// Registers `device` with a copy of the settings of "Default" unless it is registered;
// true when it registered it now. The device and its settings are written in one
// transaction, so a failure leaves neither. Registrations take the lock of the "Default" row
// and look again under it, so two first calls of one identifier register it once.
bool registerDevice(TMetodosZB& m, const std::string& device) {
  // Another registration that changed the "Default" row after this transaction read it
  // makes it look again in a new one.
  return retryOnWriteConflict(m, [&] {
    if (deviceRegistered(m, device)) return false;
    db::Statement lock =
        m.fdConexion.prepare(m.fdTrans,
                             "SELECT DISPOSITIVO_ID FROM ZEBRIK_CONS_PRE_DISPOSITIVO "
                             "WHERE DISPOSITIVO_ID = 1 WITH LOCK");
    lock.query(m.fdTrans);
    // Read committed: a registration that held the lock before us is visible now.
    if (deviceRegistered(m, device)) return false;

    db::Statement ins = m.fdConexion.prepare(
        m.fdTrans,
        "INSERT INTO ZEBRIK_CONS_PRE_DISPOSITIVO (DISPOSITIVO_ID, NOMBRE, ID_DISPOSITIVO) "
        "VALUES (-1, :NOMBRE, :ID_DISPOSITIVO) RETURNING DISPOSITIVO_ID");
    ins.set("NOMBRE", lastCharacters(device, kDeviceNameWidth)).set("ID_DISPOSITIVO", device);
    ins.execute(m.fdTrans);
    const Value id = ins.returned("DISPOSITIVO_ID");

    db::Statement copy = m.fdConexion.prepare(m.fdTrans,
                                              "INSERT INTO ZEBRIK_CONS_PRE_DISP_CONFIG "
                                              "(CONFIGURACION_ID, DISPOSITIVO_ID, CONFIGURACION, "
                                              "VALOR_INT, VALOR_STR, VALOR_CHR) "
                                              "SELECT -1, :N_DISPOSITIVO_ID, CONFIGURACION, "
                                              "VALOR_INT, VALOR_STR, VALOR_CHR FROM "
                                              "ZEBRIK_CONS_PRE_DISP_CONFIG "
                                              "WHERE DISPOSITIVO_ID = 1");
    copy.set("N_DISPOSITIVO_ID", id).execute(m.fdTrans);
    m.fdTrans.commit();
    m.fdTrans = m.begin();
    return true;
  });
}

}  // namespace

std::int32_t TMetodosZB::ConsultadorPreciosMETADATOS() {
  return validateSchema(SchemaGroup{
      .method = "ConsultadorPreciosMETADATOS",
      .marker = "ZEBRIK_CONS_PRE_CONFIG",
      .scripts = {sql::script("consultador_metadatos.sql"),
                  sql::script("consultador_permisos.sql")},
      .installedText = "Metadatos cargado",
      .version = RequiredVersion{
          .query = "SELECT * FROM ZEBRIK_CONS_PRE_CONFIG WHERE CONFIGURACION = 'VERSION'",
          .column = "VALOR_INT",
          .value = 2,
          .message = "Error en la version del metadatos, consulte a soporte."}});
}

std::optional<DataSetList> TMetodosZB::ConsultadorPreciosCONFIG(const std::string& Dispositivo) {
  log("ConsultadorPreciosCONFIG\tSe valida configuración de dispositivo.\t" + Dispositivo);
  try {
    Conectar();
    beginFresh();
    if (registerDevice(*this, Dispositivo))
      log("ConsultadorPreciosCONFIG\tSe registra nuevo dispositivo y obtiene la configuración "
          "por default.\t" +
          Dispositivo);
    beginFresh();
    DataSetList result{prepareQuery(*this,
                                    "select DC.* from zebrik_cons_pre_dispositivo d "
                                    "inner join zebrik_cons_pre_disp_config dc "
                                    "on dc.dispositivo_id = d.dispositivo_id "
                                    "where d.id_dispositivo = :ID_DISPOSITIVO",
                                    {{"ID_DISPOSITIVO", Dispositivo}}, QueryUse::Repeated)
                           .query(fdTrans, "fdVarias")};
    Desconectar();
    return result;
  } catch (const std::exception& e) {
    log("ConsultadorPreciosCONFIG\t" + Dispositivo + "\tError." + errorClassName(e) + "\t" +
        e.what());
    return std::nullopt;
  }
}

DataSetList TMetodosZB::ConsultadorPrecios(const std::string& Dispositivo,
                                           const std::string& ClaveProducto) {
  Conectar();
  beginFresh();
  DataSetList result;
  // Preparing the look-up is the check that its procedure exists: on every look-up one
  // round trip less than reading the catalogue first. Kept prepared, a procedure dropped or
  // replaced meanwhile is seen when the pool prepares it anew.
  std::optional<db::Statement> lookUp;
  try {
    lookUp.emplace(fdConexion.prepareKept(
        fdTrans, "SELECT * FROM ZEBRIK_CONS_PRE_APP(:C_CLAVE, :C_ID_DISPOSITIVO)"));
  } catch (const db::Error& e) {
    if (!e.hasCode(db::codes::procedureUnknown)) throw;
  }
  if (lookUp) {
    lookUp->set("C_CLAVE", ClaveProducto).set("C_ID_DISPOSITIVO", Dispositivo);
    result.push_back(lookUp->query(fdTrans, "fdVarias"));
    const DataSet& rows = result.front();
    const std::string nombre =
        rows.rowCount() > 0 ? valueToText(rows.value(rows.rows().front(), "NOMBRE")) : "";
    log("ConsultadorPrecios\tSKU: " + ClaveProducto + "\tDispositivo: " + Dispositivo +
        "\tReg:" + std::to_string(rows.rowCount()) + "\t" + nombre);
  } else {
    log("ConsultadorPrecios\tNo cuenta con el Metadatos, abra el configurador antes.");
    // The columns of a look-up and, normally, no row.
    result = {prepareQuery(*this,
                           "SELECT A.ARTICULO_ID, 'METADATOS NO CARGADO' AS NOMBRE, "
                           "'NO ASIGNADO' AS NOMBRE_ALMACEN, 0.00 AS EXISTENCIA, "
                           "'SIN ASIGNAR' AS LOCALIZACION, 'SIN ASIGNAR' AS NOMBRE_PRECIO, "
                           "0.00 AS PRECIO, I.IMAGEN AS IMAGEN_ART, I.IMAGEN AS IMAGEN_EMPRESA, "
                           "5 AS SEGUNDOS_ESPERA, CAST(NULL AS CHAR(1)) AS MOSTRAR_IMG_ART, "
                           "CAST(NULL AS CHAR(1)) AS MOSTRAR_IMG_EMP "
                           "FROM ARTICULOS A "
                           "LEFT JOIN IMAGENES_ARTICULOS I ON I.ARTICULO_ID = A.ARTICULO_ID "
                           "WHERE A.ARTICULO_ID = 0",
                           {})
                  .query(fdTrans, "fdVarias")};
  }
  Desconectar();
  return result;
}

DataSetList TMetodosZB::ConsultadorPreciosEXT(const std::string& Dispositivo,
                                              const std::string& ClaveProducto) {
  return download(
      *this,
      "SELECT SUCURSAL, ALMACEN, EXISTENCIA, LOCALIZACION "
      "FROM ZEBRIK_CONS_PRE_APP_EXT(:C_CLAVE, :C_ID_DISPOSITIVO)",
      {{"C_CLAVE", ClaveProducto}, {"C_ID_DISPOSITIVO", Dispositivo}},
      [&](std::size_t n) {
        log("ConsultadorPreciosEXT, " + ClaveProducto);
        log("ConsultadorPreciosEXT\t" + ClaveProducto + "\tRegistros:" + std::to_string(n));
      },
      "fdVarias", QueryUse::Repeated);
}

DataSetList TMetodosZB::ConsultadorPreciosPRE(const std::string& Dispositivo,
                                              const std::string& ClaveProducto) {
  return download(
      *this,
      "SELECT PRECIO_EMPRESA, PRECIO, DESCUENTO "
      "FROM ZEBRIK_CONS_PRE_APP_PRE(:C_CLAVE, :C_ID_DISPOSITIVO)",
      {{"C_CLAVE", ClaveProducto}, {"C_ID_DISPOSITIVO", Dispositivo}},
      [&](std::size_t n) {
        log("ConsultadorPreciosPRE, " + ClaveProducto);
        log("ConsultadorPreciosPRE\t" + ClaveProducto + "\tRegistros:" + std::to_string(n));
      },
      "fdVarias", QueryUse::Repeated);
}

std::optional<DataSetList> TMetodosZB::ConsultadorPreciosPROMOS(const std::string& Dispositivo) {
  return downloadOrNull(
      *this, "SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO", {},
      [&](std::size_t n) {
        log("ConsultadorPreciosPROMOS\t" + std::to_string(n) + "\t" + Dispositivo);
      },
      [](const std::exception& e) { log(errorLineWithClass("ConsultadorPreciosPROMOS", e)); },
      "fdVarias", QueryUse::Repeated);
}

std::optional<DataSetList> TMetodosZB::ConsultadorPreciosCOLORES(const std::string& Dispositivo) {
  return downloadOrNull(
      *this, "select * from registry r where r.nombre like 'COLOR%'", {},
      [&](std::size_t n) {
        log("ConsultadorPreciosCOLORES\t" + std::to_string(n) + "\tSe envia lista de colores.\t" +
            Dispositivo);
      },
      [&](const std::exception& e) {
        log("ConsultadorPreciosCOLORES\t" + Dispositivo + "\tError." + errorClassName(e) + "\t" +
            e.what());
      },
      "fdVarias", QueryUse::Repeated);
}

}  // namespace zb
