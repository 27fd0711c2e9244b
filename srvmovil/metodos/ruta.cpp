// Sales route: the catalogues the route handheld keeps for its day away from the shop, the
// seller's customers and addresses, and the customers and address changes it captures in the
// field. The route product's objects (ZEBRIK_RUTA_*) belong to that product's installation.

#include "srvmovil/metodos/ruta.h"

#include <array>
#include <functional>

#include "common/activity_log.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/log_time.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"
#include "srvmovil/wire/dataset_stream.h"

namespace zb {

namespace {

// Formats the row count that every download appends to its log line; for example, 12 gives
// "Registros:12".
std::string recordCount(std::size_t n) {
  return "Registros:" + std::to_string(n);
}

// The flag as the route procedures that take text expect it.
std::string supervisorFlag(bool supervisor) {
  // True gives "S" and false gives "N". This text form is what balanceParams and
  // RT_DirsClientesRutaJSON send, while RT_ClientesRutaJSON binds the boolean itself.
  return supervisor ? "S" : "N";
}

// The parameters of the balance downloads.
Params balanceParams(std::int32_t seller, bool supervisor, const std::string& assignedCustomers,
                     const Timestamp& lastChange) {
  // getSaldos and getSaldosCancel both build their parameters here, so the two procedures always
  // get the same four named values. The seller is widened to a 64-bit integer.
  return {{"N_VENDEDOR_ID", std::int64_t{seller}},
          {"C_SUPERVISOR", supervisorFlag(supervisor)},
          {"C_CLIENTE_ASIG", assignedCustomers},
          {"f_UltimaModificacion", lastChange}};
}

// Whether the statement finds a row, in the transaction of the call that holds the
// connection (so an upload sees its own new rows); called on its own, it connects for the
// answer and disconnects again.
bool rowExists(TMetodosZB& m, std::string_view sql, const std::string& name, const Value& value) {
  // The connection is closed only if this call opened it. A check made inside SetClientesRuta
  // therefore leaves the upload's open connection and transaction in place.
  const bool ownConnection = !m.fdConexion.isOpen();
  if (ownConnection) m.Conectar();
  db::Statement q = prepareQuery(m, sql, {{name, value}});
  q.execute(m.fdTrans);
  // Any returned row counts as found. The statements select whole rows only to test for their
  // presence.
  const bool found = !q.returned().empty();
  if (ownConnection) m.Desconectar();
  return found;
}

// The address fields a customer upload copies as text, in the order of the statements below.
constexpr std::array<const char*, 15> kAddressFields = {
    "NOMBRE_CALLE",     "NUM_EXTERIOR",       "NUM_INTERIOR",
    "COLONIA",          "POBLACION",          "REFERENCIA",
    "CODIGO_POSTAL",    "TELEFONO1",          "EMAIL",
    "RFC_CURP",         "TIPO_PERSONA",       "CLAVE_REGIMEN_FISCAL",
    "USAR_PARA_ENVIOS", "USAR_PARA_FACTURAR", "CIUDAD_ID"};

// Column names and parameter marks are built in lockstep from kAddressFields, so the two lists
// stay the same length and order: 5 fixed entries plus 15, giving 20. ES_DIR_PPAL is the literal
// 'S', so this insert always makes the principal address.
std::string sqlNewAddress() {
  std::string names = "DIR_CLI_ID, CLIENTE_ID, ES_DIR_PPAL, NOMBRE_CONSIG, CALLE";
  std::string marks = ":DIR_CLI_ID, :CLIENTE_ID, 'S', :NOMBRE_CONSIG, :CALLE";
  for (const char* c : kAddressFields) {
    names += std::string(", ") + c;
    marks += std::string(", :") + c;
  }
  return "INSERT INTO DIRS_CLIENTES (" + names + ") VALUES (" + marks + ")";
}

// Name, consignee, principal flag and customer of an address stay as they are.
std::string sqlAddressChange() {
  // The SET list is CALLE followed by the 15 kAddressFields, 16 assignments in all. RETURNING
  // CLIENTE_ID is how changeAddress learns which customer owns the changed address.
  std::string sets = "CALLE = :CALLE";
  for (const char* c : kAddressFields) sets += std::string(", ") + c + " = :" + c;
  return "UPDATE DIRS_CLIENTES SET " + sets +
         " WHERE DIR_CLI_ID = :DIR_CLI_ID RETURNING CLIENTE_ID";
}

// Only the bound parameters come from the upload or the device settings. The tax, interest,
// statement and CFDI flags are fixed literals, the creator is a fixed user name, and the creation
// time is the server's CURRENT_TIMESTAMP.
constexpr const char* kSqlNewCustomer =
    "INSERT INTO CLIENTES (CLIENTE_ID, NOMBRE, ESTATUS, COBRAR_IMPUESTOS, RETIENE_IMPUESTOS, "
    "SUJETO_IEPS, GENERAR_INTERESES, EMITIR_EDOCTA, DIFERIR_CFDI_COBROS, LIMITE_CREDITO, "
    "ZONA_CLIENTE_ID, TIPO_CLIENTE_ID, MONEDA_ID, COND_PAGO_ID, COBRADOR_ID, VENDEDOR_ID, "
    "USUARIO_CREADOR, FECHA_HORA_CREACION) "
    "VALUES (:CLIENTE_ID, :NOMBRE, :ESTATUS, 'S', 'N', 'N', 'S', 'S', FALSE, :LIMITE_CREDITO, "
    ":ZONA_CLIENTE_ID, :TIPO_CLIENTE_ID, :MONEDA_ID, :COND_PAGO_ID, :COBRADOR_ID, :VENDEDOR_ID, "
    "'ZBRUTA', CURRENT_TIMESTAMP)";

// One location row per address, keyed by DIR_CLI_ID. Latitude and longitude arrive as text from
// setLocation.
constexpr const char* kSqlNewLocation =
    "INSERT INTO ZEBRIK_RUTA_GEOLOCALIZACION "
    "(DIR_CLI_ID, LATITUD, LONGITUD) "
    "VALUES (:DIR_CLI_ID, :LATITUD, :LONGITUD)";

// CALLE of an address: street and numbers, colony and town, reference, on three lines
// separated by a carriage return alone; empty parts keep their separators.
std::string street(const std::function<std::string(const char*)>& campo) {
  // Worked example: NOMBRE_CALLE "Juarez", NUM_EXTERIOR "12", NUM_INTERIOR empty, COLONIA
  // "Centro", POBLACION "Leon" and REFERENCIA empty give "Juarez 12 \rCentro, Leon\r".
  return campo("NOMBRE_CALLE") + " " + campo("NUM_EXTERIOR") + " " + campo("NUM_INTERIOR") + "\r" +
         campo("COLONIA") + ", " + campo("POBLACION") + "\r" + campo("REFERENCIA");
}

// An id written back into an upload row, in the column's own kind (a handheld may send ids as
// text columns).
void setId(DataSet& ds, Row& row, std::string_view column, std::int64_t id) {
  // The column's declared type decides the form of the written value. For example, id 457 becomes
  // the string "457" in a text column and stays the integer 457 otherwise.
  const std::size_t i = ds.columnIndex(column);
  if (isTextType(ds.columns()[i].type))
    row.values[i] = std::to_string(id);
  else
    row.values[i] = id;
}

}  // namespace

// ---- Catalogues ----

std::optional<DataSetList> TMetodosZB::RT_ConfigDispositivosJSON(const std::string& IdDispositivo) {
  // A prefix match that takes the identifier literally: "%" or "_" typed into it match only
  // themselves. The cast lets an identifier longer than the column simply match nothing.
  return downloadOrNull(
      *this,
      "SELECT * FROM ZEBRIK_RUTA_VEND_CONF C "
      "WHERE UPPER(C.DISPOSITIVO) STARTING WITH "
      "UPPER(CAST(:C_DISPOSITIVO AS VARCHAR(32765)))",
      {{"C_DISPOSITIVO", IdDispositivo}},
      [&](std::size_t n) {
        // On success the device id and the row count are logged. The error callback below logs
        // only the configured database name, not the exception.
        log("RT_ConfigDispositivosJSON\t" + IdDispositivo + "\t" + recordCount(n));
      },
      [&](const std::exception&) { log("Error de Conexion BD," + settings.BaseDatos); });
}

DataSetList TMetodosZB::MotivosInefecJSON() {
  // Sends the whole table with no parameters and no ordering.
  return download(*this, "SELECT * FROM ZEBRIK_RUTA_MOTIVOS_INEFECTIVA", {},
                  [](std::size_t n) { log("MotivosInefectividad\t" + recordCount(n)); });
}

DataSetList TMetodosZB::CiudadesJSON(const Timestamp& UltimaModificacion) {
  // Returns only cities whose last change falls between the device's last sync and now. Each row
  // is the id plus "city,state,country" abbreviations, ordered by country, state, then city. In
  // standard SQL, a city missing its state or country gets a NULL CiudadEP from the concatenation,
  // although the LEFT JOINs keep its row.
  return download(
      *this,
      "SELECT C.ciudad_id, "
      "C.nombre || ',' || E.nombre_abrev || ',' || P.nombre_abrev  as CiudadEP "
      "FROM CIUDADES C "
      "LEFT JOIN ESTADOS E ON E.estado_id = C.estado_id "
      "LEFT JOIN PAISES P ON P.pais_id = E.pais_id "
      "WHERE C.fecha_hora_ult_modif between :fecha_hora and current_timestamp "
      "ORDER BY P.nombre_abrev, E.nombre_abrev, C.nombre ",
      {{"fecha_hora", UltimaModificacion}}, [&](std::size_t n) {
        log("CiudadesJSON\t" + syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
      });
}

DataSetList TMetodosZB::ZonasJSON() {
  // No row is filtered on oculto; the flag is sent as a column.
  return download(*this,
                  "select z.zona_cliente_id, z.nombre, z.oculto "
                  "from zonas_clientes z "
                  "order by z.nombre ",
                  {}, [](std::size_t n) { log("ZonasJSON\t" + recordCount(n)); });
}

DataSetList TMetodosZB::TiposClientesJSON() {
  // Like ZonasJSON: every type is sent with its oculto flag, ordered by name.
  return download(*this,
                  "select t.tipo_cliente_id, t.nombre, t.oculto "
                  "from tipos_clientes t "
                  "order by t.nombre",
                  {}, [](std::size_t n) { log("TiposClientesJSON\t" + recordCount(n)); });
}

DataSetList TMetodosZB::PreciosEmpresaJSON() {
  // Ordered by posicion rather than by name.
  return download(*this,
                  "select p.precio_empresa_id, p.nombre, p.posicion "
                  "from precios_empresa p "
                  "order by p.posicion",
                  {}, [](std::size_t n) { log("PreciosEmpresaJSON\t" + recordCount(n)); });
}

DataSetList TMetodosZB::GetProveedores() {
  // Because of the LEFT JOIN, a supplier with several codes appears once per code, and a supplier
  // without a code appears once with CLAVE_PROV NULL.
  return download(*this,
                  "SELECT CL.CLAVE_PROV, P.PROVEEDOR_ID, "
                  "P.NOMBRE, P.COND_PAGO_ID "
                  "FROM PROVEEDORES P "
                  "LEFT JOIN CLAVES_PROVEEDORES CL "
                  "ON CL.PROVEEDOR_ID = P.PROVEEDOR_ID "
                  "ORDER BY P.NOMBRE",
                  {}, [](std::size_t n) { log("Proveedores\t" + recordCount(n)); });
}

DataSetList TMetodosZB::GetCondicionesPagoCP() {
  // A plain catalogue of payment conditions, ordered by name.
  return download(*this,
                  "SELECT COND_PAGO_ID, NOMBRE "
                  "FROM CONDICIONES_PAGO_CP "
                  "ORDER BY NOMBRE",
                  {}, [](std::size_t n) { log("CondicionesPagoCP\t" + recordCount(n)); });
}

DataSetList TMetodosZB::GetAlmacenes() {
  // This anti-join keeps only warehouses that have no almacenes_especiales row. The log line here
  // has its own format, "GetAlmacenes:n", without recordCount.
  return download(*this,
                  "select A.almacen_id, A.nombre from almacenes A "
                  "LEFT JOIN almacenes_especiales E "
                  "ON E.almacen_id = A.almacen_id "
                  "WHERE E.almacen_especial_id IS NULL "
                  "order by nombre",
                  {}, [](std::size_t n) { log("GetAlmacenes:" + std::to_string(n)); });
}

EncodedDataSetList TMetodosZB::GetArticulos(std::int32_t VendedorID, std::int32_t AlmacenID,
                                            const Timestamp& UltimaModificacion) {
  // The stored procedure in ruta::kSqlArticulos does the selection. Seller and warehouse ids are
  // widened to 64 bits and sent with the last-sync moment.
  return downloadEncoded(
      *this, ruta::kSqlArticulos,
      {{"n_Vendedor_id", std::int64_t{VendedorID}},
       {"n_Almacen_id", std::int64_t{AlmacenID}},
       {"f_UltimaModificacion", UltimaModificacion}},
      [&](std::size_t n) {
        log("GetArticulos\t" + syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
      });
}

EncodedDataSetList TMetodosZB::GetPreciosArt(std::int32_t VendedorID,
                                             const Timestamp& UltimaModificacion) {
  // Same pattern as GetArticulos, without a warehouse.
  return downloadEncoded(
      *this, ruta::kSqlPreciosArt,
      {{"n_Vendedor_id", std::int64_t{VendedorID}}, {"f_UltimaModificacion", UltimaModificacion}},
      [&](std::size_t n) {
        log("GetPreciosArt:\t" + syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
      });
}

EncodedDataSetList TMetodosZB::getSaldos(std::int32_t VendedorId, bool Supervisor,
                                         const std::string& Clientes_Asig,
                                         const Timestamp& UltimaModificacion) {
  // Open balances of the seller's customers, selected by the procedure from the shared
  // balanceParams.
  return downloadEncoded(
      *this, ruta::kSqlSaldos,
      balanceParams(VendedorId, Supervisor, Clientes_Asig, UltimaModificacion), [&](std::size_t n) {
        log("getSaldos\t" + syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
      });
}

EncodedDataSetList TMetodosZB::getSaldosCancel(std::int32_t VendedorId, bool Supervisor,
                                               const std::string& Clientes_Asig,
                                               const Timestamp& UltimaModificacion) {
  // Same parameters as getSaldos, sent to the cancellation procedure.
  return downloadEncoded(
      *this, ruta::kSqlSaldosCancel,
      balanceParams(VendedorId, Supervisor, Clientes_Asig, UltimaModificacion), [&](std::size_t n) {
        log("getSaldosCancel\t" + syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
      });
}

EncodedDataSetList TMetodosZB::getSaldosDelete(const Timestamp& UltimaModificacion) {
  // Takes no seller: it sends every deletion recorded between the given moment and now.
  return downloadEncoded(
      *this, ruta::kSqlSaldosDelete, {{"f_UltimaModificacion", UltimaModificacion}},
      [&](std::size_t n) {
        log("getSaldosDelete\t" + syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
      });
}

// ---- Customers ----

bool TMetodosZB::ExisteCliente(const std::string& Nombre) {
  // Exact equality on NOMBRE. addCustomer relies on it to skip a customer whose name already
  // exists.
  return rowExists(*this, "SELECT * FROM CLIENTES C WHERE C.NOMBRE = :C_NOMBRE", "C_NOMBRE",
                   Nombre);
}

bool TMetodosZB::ExisteClave(const std::string& Clave) {
  // addCustomer consults this before giving a new customer its code.
  return rowExists(*this, "SELECT * FROM CLAVES_CLIENTES C WHERE C.CLAVE_CLIENTE = :C_CLAVE",
                   "C_CLAVE", Clave);
}

EncodedDataSetList TMetodosZB::RT_ClientesRutaJSON(std::int32_t VendedorId, bool Supervisor,
                                                   const std::string& Clientes_Asig,
                                                   const Timestamp& UltimaModificacion) {
  // This method manages the connection by hand instead of going through downloadEncoded. Success
  // disconnects normally; failure rolls back quietly, closes the connection, logs the exception's
  // class and message, and rethrows.
  Conectar();
  try {
    EncodedDataSetList result = encodeQuery(*this, ruta::kSqlClientes,
                                            {{"n_Vendedor_id", std::int64_t{VendedorId}},
                                             {"c_Supervisor", Supervisor},
                                             {"c_Client_asig", Clientes_Asig},
                                             {"f_UltimaModificacion", UltimaModificacion}});
    // The one sync moment appears twice in the log line, under UltímaSync and UltimaModificacion.
    // The supervisor flag is logged as -1 or 0.
    const std::string fecha = syncMomentText(UltimaModificacion);
    log("RT_ClientesRutaJSON\tUltímaSync:" + fecha + "\t" +
        "Supervisor:" + (Supervisor ? "-1" : "0") + "\t" + "Client_asig:" + Clientes_Asig + "\t" +
        "UltimaModificacion:" + fecha + "\t" + recordCount(result.front().rowCount));
    Desconectar();
    return result;
  } catch (const std::exception& e) {
    // Cleanup runs in this order before closeConnection: the transaction is rolled back, and
    // errors from the rollback itself are ignored.
    fdTrans.rollbackQuietly();
    closeConnection();
    log("RT_ClientesRutaJSON\t" + errorClassName(e) + "\t" + e.what());
    throw;
  }
}

EncodedDataSetList TMetodosZB::RT_DirsClientesRutaJSON(std::int32_t VendedorId, bool Supervisor,
                                                       const std::string& Clientes_Asig,
                                                       const Timestamp& UltimaModificacion) {
  // The supervisor goes as "S"/"N" here. The assigned-customers parameter is named Client_asig,
  // without the c_ prefix, to match the marks in ruta::kSqlDirsClientes.
  return downloadEncoded(*this, ruta::kSqlDirsClientes,
                         {{"n_Vendedor_id", std::int64_t{VendedorId}},
                          {"c_Supervisor", supervisorFlag(Supervisor)},
                          {"Client_asig", Clientes_Asig},
                          {"f_UltimaModificacion", UltimaModificacion}},
                         [&](std::size_t n) {
                           log("RT_DirsClientesRutaJSON\tUltímaSync:" +
                               syncMomentText(UltimaModificacion) + "\t" + recordCount(n));
                         });
}

namespace {

// The device's seller settings, which every new customer takes; a device without them gives 0.
struct SellerSettings {
  // Each default is an integer 0. A matching configuration row replaces all four values with
  // whatever its columns hold.
  Value collector = std::int64_t{0};
  Value paymentTerms = std::int64_t{0};
  Value currency = std::int64_t{0};
  Value creditLimit = std::int64_t{0};
};

SellerSettings sellerSettingsOf(TMetodosZB& m, const std::string& device) {
  // The device match here is exact equality, unlike the case-insensitive prefix match of
  // RT_ConfigDispositivosJSON. The query runs on the caller's transaction, so the connection must
  // already be open, as SetClientesRuta ensures.
  SellerSettings settings;
  db::Statement conf = prepareQuery(m,
                                    "SELECT COBRADOR_ID, COND_PAGO_ID, MONEDA_ID, "
                                    "LIMITE_CREDITO FROM ZEBRIK_RUTA_VEND_CONF "
                                    "WHERE DISPOSITIVO = :DISPOSITIVO",
                                    {{"DISPOSITIVO", device}});
  conf.execute(m.fdTrans);
  if (!conf.returned().empty()) {
    settings.collector = conf.returned("COBRADOR_ID");
    settings.paymentTerms = conf.returned("COND_PAGO_ID");
    settings.currency = conf.returned("MONEDA_ID");
    settings.creditLimit = conf.returned("LIMITE_CREDITO");
  }
  return settings;
}

// The customers and address changes of one upload, in the call's transaction: each row is
// a new customer (its CLI_INT_ID equals its CLIENTE_ID) or a change of an address.
class CustomerUpload {
 public:
  // `seller` and the device's `settings` (from the first row of the upload) serve every new
  // customer.
  CustomerUpload(TMetodosZB& m, DataSet& customers, Value seller, SellerSettings settings)
      : m_(m),
        customers_(customers),
        seller_(std::move(seller)),
        settings_(std::move(settings)),
        newCustomer_(m.fdConexion.prepare(m.fdTrans, kSqlNewCustomer)),
        newAddress_(m.fdConexion.prepare(m.fdTrans, sqlNewAddress())),
        newCode_(m.fdConexion.prepare(
            m.fdTrans,
            "INSERT INTO CLAVES_CLIENTES (CLAVE_CLIENTE_ID, CLAVE_CLIENTE, CLIENTE_ID, "
            "ROL_CLAVE_CLI_ID) VALUES (:CLAVE_CLIENTE_ID, :CLAVE_CLIENTE, :CLIENTE_ID, :ROL)")),
        addressChange_(m.fdConexion.prepare(m.fdTrans, sqlAddressChange())),
        newLocation_(m.fdConexion.prepare(m.fdTrans, kSqlNewLocation)),
        findLocation_(m.fdConexion.prepare(m.fdTrans,
                                           "SELECT * FROM ZEBRIK_RUTA_GEOLOCALIZACION "
                                           "WHERE DIR_CLI_ID = :DIR_CLI_ID")),
        locationChange_(m.fdConexion.prepare(m.fdTrans,
                                             "UPDATE ZEBRIK_RUTA_GEOLOCALIZACION SET  "
                                             "LATITUD = :LATITUD, LONGITUD = :LONGITUD "
                                             "WHERE DIR_CLI_ID = :DIR_CLI_ID")) {}

  // Stores one row and writes the customer's id and (in TIPO_CLIENTE_ID, where the handheld
  // reads it) the address id back into it; both 0 for a row that was skipped.
  void store(Row& r, LogBatch& lines) {
    // Both ids start at 0, so a skipped row gets 0 written back. The branch works like this:
    // CLI_INT_ID 5 with CLIENTE_ID 5 makes a new customer, while CLI_INT_ID 5 with CLIENTE_ID 120
    // changes an address. A row with neither id present reads 0 == 0 and is treated as new.
    std::int64_t customer = 0;
    std::int64_t address = 0;
    if (id(r, "CLI_INT_ID") == id(r, "CLIENTE_ID"))
      addCustomer(r, lines, customer, address);
    else
      changeAddress(r, lines, customer, address);
    // The ids are written back even when they are 0, so every stored row has a definite answer.
    setId(customers_, r, "CLIENTE_ID", customer);
    setId(customers_, r, "TIPO_CLIENTE_ID", address);
    // The same log text is added for inserts, address changes and skipped rows alike; only the id
    // differs.
    lines.add("UpdInsertClientes, inserto id cliente:" + std::to_string(customer));
  }

 private:
  std::string text(const Row& r, const char* field) const {
    return valueToText(customers_.value(r, field));
  }

  std::int64_t id(const Row& r, const char* field) const {
    // A null or non-integer value reads as 0.
    return integerOf(customers_.value(r, field)).value_or(0);
  }

  // A customer whose name exists already is skipped.
  void addCustomer(const Row& r, LogBatch& lines, std::int64_t& customer, std::int64_t& address) {
    const std::string name = text(r, "NOMBRE");
    if (m_.ExisteCliente(name)) {
      lines.add("UpdInsertClientes, Insert:" + name + ", CLIENTE DUPLICADO SE CANCELA EL INSERT");
      return;
    }
    // Customer, address and code ids are all drawn from the ID_CATALOGOS generator, so a fully
    // inserted new customer uses three values.
    customer = db::nextValue(m_.fdConexion, m_.fdTrans, "ID_CATALOGOS");
    // Zero or negative ids become a null Value, so the zone and type columns get NULL rather than
    // 0.
    auto aboveZero = [&](const char* field) {
      const std::int64_t v = id(r, field);
      return v > 0 ? Value{v} : Value{};
    };
    newCustomer_.set("CLIENTE_ID", customer)
        .set("NOMBRE", name)
        .set("ESTATUS", text(r, "ESTATUS"))
        .set("LIMITE_CREDITO", settings_.creditLimit)
        .set("ZONA_CLIENTE_ID", aboveZero("ZONA_CLIENTE_ID"))
        .set("TIPO_CLIENTE_ID", aboveZero("TIPO_CLIENTE_ID"))
        .set("MONEDA_ID", settings_.currency)
        .set("COND_PAGO_ID", settings_.paymentTerms)
        .set("COBRADOR_ID", settings_.collector)
        .set("VENDEDOR_ID", seller_);
    newCustomer_.execute(m_.fdTrans);

    // The address is inserted only after the customer row, because it references the new
    // CLIENTE_ID.
    address = db::nextValue(m_.fdConexion, m_.fdTrans, "ID_CATALOGOS");
    newAddress_.set("DIR_CLI_ID", address)
        .set("CLIENTE_ID", customer)
        .set("NOMBRE_CONSIG", text(r, "NOMBRE_CONSIG"));
    setAddress(newAddress_, r);
    newAddress_.execute(m_.fdTrans);

    // A code that another customer holds already leaves the new one without a code.
    const std::string code = text(r, "CLAVE_CLIENTE");
    // This check runs in the upload's own transaction. If two new rows carry the same code, only
    // the first customer receives it.
    if (!m_.ExisteClave(code)) {
      newCode_.set("CLAVE_CLIENTE_ID", db::nextValue(m_.fdConexion, m_.fdTrans, "ID_CATALOGOS"))
          .set("CLAVE_CLIENTE", code)
          .set("CLIENTE_ID", customer)
          .set("ROL", erp::kCustomerCodeRole);
      newCode_.execute(m_.fdTrans);
    }
    // Every new address gets a location row, even when latitude and longitude are empty text.
    setLocation(newLocation_, address, r);
  }

  void changeAddress(const Row& r, LogBatch& lines, std::int64_t& customer, std::int64_t& address) {
    // In this branch the row's DIR_CLI_ID names an existing address. The customer id is not read
    // from the row but comes back from the UPDATE.
    address = id(r, "DIR_CLI_ID");
    addressChange_.set("DIR_CLI_ID", address);
    setAddress(addressChange_, r);
    addressChange_.execute(m_.fdTrans);
    if (addressChange_.affectedRows() == 0) {
      // An address removed in the ERP since the device downloaded it: failing the upload
      // would refuse the same upload for good, so the row is answered like a duplicate.
      lines.add("UpdInsertClientes, Update:" + std::to_string(address) +
                ", DIRECCION INEXISTENTE SE CANCELA EL UPDATE");
      // Zeroing the address, with the customer still 0, makes store write 0 and 0 back, as it does
      // for a skipped duplicate.
      address = 0;
      return;
    }
    customer = integerOf(addressChange_.returned("CLIENTE_ID")).value_or(0);
    findLocation_.set("DIR_CLI_ID", address).execute(m_.fdTrans);
    // An address with no location row gets one inserted; otherwise its coordinates are updated.
    // Both statements take the same three parameters, so setLocation serves either.
    setLocation(findLocation_.returned().empty() ? newLocation_ : locationChange_, address, r);
  }

  void setAddress(db::Statement& s, const Row& r) {
    // CALLE is built by street from the same row fields. CIUDAD_ID is the only field bound as an
    // integer, or null; the other 14 go as text.
    s.set("CALLE", street([&](const char* c) { return text(r, c); }));
    for (const char* c : kAddressFields)
      s.set(c, std::string_view(c) == "CIUDAD_ID" ? integerOrNull(customers_.value(r, c))
                                                  : Value{text(r, c)});
  }

  void setLocation(db::Statement& s, std::int64_t address, const Row& r) {
    s.set("DIR_CLI_ID", address)
        .set("LATITUD", text(r, "LATITUD"))
        .set("LONGITUD", text(r, "LONGITUD"));
    s.execute(m_.fdTrans);
  }

  TMetodosZB& m_;
  // This is the upload's dataset; store writes the resulting ids back into its rows.
  DataSet& customers_;
  Value seller_;
  SellerSettings settings_;
  // Each statement is prepared once, on the call's transaction, in the constructor. Every row then
  // reuses it with fresh parameters.
  db::Statement newCustomer_;
  db::Statement newAddress_;
  db::Statement newCode_;
  db::Statement addressChange_;
  db::Statement newLocation_;
  db::Statement findLocation_;
  db::Statement locationChange_;
};

}  // namespace

DataSetList TMetodosZB::SetClientesRuta(const DataSetList& Registros) {
  Conectar();
  // All writes of the upload share the transaction started here. Nothing is committed until every
  // row has been stored.
  beginFresh();
  // The whole upload is one transaction. A database error ends the call without commit; the
  // end of the call rolls its writes back.
  DataSet clientes = firstDataSet(Registros);
  // The dataset goes back to the device under this name, carrying the ids written by store.
  clientes.setName("fdmClientes");

  Value seller;
  std::string device;
  // Only the first non-deleted row supplies the device and seller, and these serve every new
  // customer in the upload. If every row is marked deleted, nothing is stored.
  for (const Row& r : clientes.rows()) {
    if (r.state == RowState::Deleted) continue;
    device = valueToText(clientes.value(r, "DISPOSITIVO"));
    seller = integerOrNull(clientes.value(r, "VENDEDOR_ID"));
    break;
  }
  CustomerUpload upload(*this, clientes, std::move(seller), sellerSettingsOf(*this, device));
  LogBatch lines;
  // Deleted rows are neither stored nor given ids; they return as they came.
  for (Row& r : clientes.rows())
    if (r.state != RowState::Deleted) upload.store(r, lines);
  lines.add("UpdInsertClientes\tTermina");
  // The log batch is flushed before the commit, so its lines are written even if the commit then
  // fails.
  lines.flush();
  DataSetList result;
  result.push_back(std::move(clientes));
  // The commit happens only after every row has been stored and the reply has been assembled.
  fdTrans.commit();
  Desconectar();
  return result;
}

}  // namespace zb
